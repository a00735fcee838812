"""What a folder holds, everything below it, to compare two runs or a run with its fixture."""
import os


def snapshot(folder):
    """Maps each path below `folder` to ("link", target), ("folder", access) or ("file", bytes,
    access), where access is (permission bits, owner, group)."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder)
            st = os.lstat(full)
            access = (st.st_mode & 0o7777, st.st_uid, st.st_gid)
            if os.path.islink(full):
                state[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                state[rel] = ("folder",) + access
            else:
                with open(full, "rb") as f:
                    state[rel] = ("file", f.read()) + access
    return state
