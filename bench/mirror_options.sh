# Sourced by the mirror benchmarks: reads [--https] [--rounds N] into `opts` and leaves the
# remaining arguments (the work folder) in "$@".
opts=()
while [ $# -gt 0 ]; do
    case $1 in
        --https) opts+=("$1"); shift ;;
        --rounds) opts+=("$1" "$2"); shift 2 ;;
        *) break ;;
    esac
done
