"""What a folder holds, everything below it, to compare two runs or a run with its fixture."""
import errno
import os


def attributes(path):
    """The extended attributes of `path` itself, ACLs included, as sorted (name, value) pairs;
    none where its file system keeps none."""
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError as error:
        if error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return ()
        raise
    return tuple(sorted((name, os.getxattr(path, name, follow_symlinks=False)) for name in names))


def snapshot(folder):
    """Maps each path below `folder` to ("link", target), ("folder", access) or ("file", bytes,
    access), where access is (permission bits, owner, group, extended attributes)."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder)
            st = os.lstat(full)
            if os.path.islink(full):
                state[rel] = ("link", os.readlink(full))
                continue
            access = (st.st_mode & 0o7777, st.st_uid, st.st_gid, attributes(full))
            if os.path.isdir(full):
                state[rel] = ("folder",) + access
            else:
                with open(full, "rb") as f:
                    state[rel] = ("file", f.read()) + access
    return state
