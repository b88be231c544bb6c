# Where a floor program of ../shared/bench lies: the folder its variable names, else beside the
# checkout, or beside the main checkout when this is a worktree (which lies elsewhere).
import os, subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def floor_folder(variable, name, marker):
    """The folder named by the environment `variable`, else the first ../shared/bench/`name` that
    holds `marker`; that path beside the checkout when none does."""
    given = os.environ.get(variable)
    if given:
        return given
    roots = [ROOT]
    try:
        common = subprocess.check_output(["git", "-C", ROOT, "rev-parse", "--path-format=absolute",
                                          "--git-common-dir"], text=True, stderr=subprocess.DEVNULL).strip()
        roots.append(os.path.dirname(common))
    except (OSError, subprocess.CalledProcessError):
        pass
    for root in roots:
        folder = os.path.join(root, "..", "shared", "bench", name)
        if os.path.exists(os.path.join(folder, marker)):
            return folder
    return os.path.join(ROOT, "..", "shared", "bench", name)
