// How long a test waits for something before it counts as hung: a guard against a hang, never a
// speed target. At a load of 40 on eight cores a process gets a fifth of a core, and a view that
// loads its code on demand may take tens of seconds to draw. The test's own limit (the config's
// `testTimeout`) is twice this, so that a wait's failure names the condition it waited for.
export const waitLimit = 60_000;
