// Linked with every object of one layer and the layers below it, never run: a reference
// from that layer to a layer above it has nothing to resolve to, and the link fails.
int main() { return 0; }
