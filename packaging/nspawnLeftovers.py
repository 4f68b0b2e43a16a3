"""What systemd-nspawn leaves on a host without a running systemd (--register=no --keep-unit):
the cgroup trees it makes at the top and /run/systemd/nspawn. Noted before a container starts,
so that only what that container made is removed after it."""

import os
import shutil

CGROUP_TREES = [f"/sys/fs/cgroup/{hierarchy}/{tree}" for hierarchy in ("unified", "systemd")
                for tree in ("payload", "supervisor")]


class NspawnLeftovers:
    def __init__(self):
        # What exists already is not ours to remove.
        self.runWasThere = os.path.exists("/run/systemd/nspawn")
        self.treesThere = {tree for tree in CGROUP_TREES if os.path.exists(tree)}

    def remove(self):
        for tree in CGROUP_TREES:
            if tree in self.treesThere:
                continue
            # rmdir only takes an empty cgroup: one still in use stays.
            for directory, _, _ in sorted(os.walk(tree), key=lambda entry: -len(entry[0])):
                try:
                    os.rmdir(directory)
                except OSError:
                    pass
        if not self.runWasThere:
            shutil.rmtree("/run/systemd/nspawn", ignore_errors=True)
