"""packaging/kubernetes/brontavel.yaml checked for packaging/test-container, with its podman and
its image: validated offline against Kubernetes' schemas, then run by `podman kube play` in the
test's network namespace, on a bridge network of podman's own there. Every replica must answer
an exact download at its own address (what the probes ask, as podman runs no probe without
systemd and the image has no curl for it), run with the sandbox the manifest asks for, come back
after its process is killed, and stop with status 0; `podman kube down` must leave nothing."""

import os
import re
import shutil
import subprocess
import time

MANIFEST = "packaging/kubernetes/brontavel.yaml"
# What packaging/kubernetes/validate.mjs loads; pinned, so a new schema release cannot change
# the verdict on an unchanged manifest.
NPM_PACKAGES = ("kubernetes-models@5.1.0", "yaml@2.9.1")
# A documentation range: the bridge and the pods exist only inside the test's namespace.
SUBNET = "198.51.100.0/24"
CNI_STATE = "/var/lib/cni"
BYTES = 1048576


def validate(run, tree, work, expect):
    """Validates the manifest, and a copy with one fault, which must fail."""
    modules = os.path.join(work, "npm")
    os.makedirs(modules)
    # Its cache in the work directory too, which the test removes.
    run("npm", "install", "--prefix", modules, "--cache", os.path.join(work, "npm-cache"), "--no-audit", "--no-fund",
        "--no-save", *NPM_PACKAGES, timeout=300)
    shutil.copy(os.path.join(tree, "packaging/kubernetes/validate.mjs"), modules)  # modules resolve beside it
    manifest = os.path.join(tree, MANIFEST)
    checked = run("node", os.path.join(modules, "validate.mjs"), manifest, check=False)
    expect(checked.returncode == 0 and checked.stdout.count("valid: ") == 2,
           f"the manifest validates against Kubernetes' schemas ({checked.stdout.strip()} {checked.stderr.strip()})")
    broken = os.path.join(work, "broken.yaml")
    with open(manifest) as source, open(broken, "w") as out:
        out.write(source.read().replace("replicas: 2", "replicas: two", 1))
    checked = run("node", os.path.join(modules, "validate.mjs"), broken, check=False)
    expect(checked.returncode == 1 and "/replicas must be integer" in checked.stdout,
           f"the validator refuses a fault ({checked.stdout.strip()})")


def manifestFields(text):
    fields = {}
    for name in ("name", "replicas", "memory", "cpu", "runAsUser", "terminationGracePeriodSeconds"):
        found = re.search(rf"^\s*{name}: \"?([^\"\n]+)\"?$", text, re.MULTILINE)
        fields[name] = found.group(1) if found else None
    return fields


def memoryBytes(quantity):
    units = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30}
    return int(quantity[:-2]) * units[quantity[-2:]] if quantity[-2:] in units else int(quantity)


class KubePlay:
    """The manifest played with podman inside the test's namespace; torn down on every way out."""

    def __init__(self, pod, tree, work, image):
        self.pod = pod
        self.network = f"bvkube-{os.getpid()}"
        self.manifest = os.path.join(work, "brontavel.yaml")
        with open(os.path.join(tree, MANIFEST)) as source:
            text = source.read()
        self.fields = manifestFields(text)
        # The only change an operator makes too: the image, here the one the test built.
        with open(self.manifest, "w") as out:
            out.write(re.sub(r"^(\s*image:) .*$", rf"\1 {image}:latest", text, count=1, flags=re.MULTILINE))
        self.cniStateWasThere = os.path.exists(CNI_STATE)
        self.played = False

    def __enter__(self):
        self.inNamespace("network", "create", "--subnet", SUBNET, self.network)
        return self

    def __exit__(self, *exception):
        if self.played:
            self.inNamespace("kube", "down", self.manifest, check=False)
        # The bridge goes with the namespace; CNI keeps its leases and results outside podman's
        # root. Only ours go, and the directories only when empty: another run may be using them.
        shutil.rmtree(os.path.join(CNI_STATE, "networks", self.network), ignore_errors=True)
        results = os.path.join(CNI_STATE, "results")
        for name in os.listdir(results) if os.path.isdir(results) else ():
            if name.startswith(self.network + "-"):
                os.remove(os.path.join(results, name))
        if not self.cniStateWasThere:
            for directory in (os.path.join(CNI_STATE, "networks"), results, CNI_STATE):
                try:
                    os.rmdir(directory)
                except OSError:
                    pass

    def inNamespace(self, *arguments, check=True, timeout=180):
        # nsenter rather than `ip netns exec`, which mounts a /sys without the cgroup hierarchy.
        return self.pod.podman(*arguments, check=check, timeout=timeout, prefix=("nsenter", f"--net=/run/netns/{self.pod.netns}"))

    def replicas(self):
        return [f"{self.fields['name']}-pod-{index}-{self.fields['name']}" for index in range(int(self.fields["replicas"]))]

    def inspect(self, container, template):
        return self.pod.podman("inspect", "--format", template, container).stdout.strip()

    def address(self, container):
        return self.inspect(container, "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}")

    def download(self, container):
        return self.pod.fromOutside("curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                    f"http://{self.address(container)}:8080/download?bytes={BYTES}").stdout

    def answers(self, container, seconds=20):
        deadline = time.monotonic() + seconds
        got = ""
        while time.monotonic() < deadline:
            got = self.download(container)
            if got == f"200 {BYTES}":
                break
            time.sleep(0.2)
        return got


def sandboxOf(pid):
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
    return {name: fields.get(name, "").split()[0] if fields.get(name) else ""
            for name in ("Uid", "CapEff", "CapBnd", "NoNewPrivs", "Seccomp")}


def check(pod, tree, work, image, expect):
    with KubePlay(pod, tree, work, image) as kube:
        kube.played = True
        kube.inNamespace("kube", "play", "--network", kube.network, kube.manifest)
        replicas = kube.replicas()
        expect(len(replicas) == 2, f"the manifest asks for {len(replicas)} replicas")
        addresses = set()
        for container in replicas:
            got = kube.answers(container)
            addresses.add(kube.address(container))
            expect(got == f"200 {BYTES}", f"{container} answers an exact download at its own address ({got})")
            sandbox = sandboxOf(kube.inspect(container, "{{.State.Pid}}"))
            # A user other than root has no effective capability anyway: the bounding set shows the drop.
            wanted = {"Uid": kube.fields["runAsUser"], "CapEff": "0" * 16, "CapBnd": "0" * 16, "NoNewPrivs": "1",
                      "Seccomp": "2"}
            expect(sandbox == wanted, f"{container} runs as user 65532, no capability even to gain, no new privileges, "
                                      f"a seccomp filter ({sandbox})")
            limits = kube.inspect(container, "{{.HostConfig.ReadonlyRootfs}} {{.HostConfig.Memory}} "
                                             "{{.HostConfig.CpuQuota}}/{{.HostConfig.CpuPeriod}}")
            quota = int(kube.fields["cpu"]) * 100000
            wantedLimits = f"true {memoryBytes(kube.fields['memory'])} {quota}/100000"
            expect(limits == wantedLimits, f"{container}: a read-only root and the manifest's limits ({limits})")
        expect(len(addresses) == len(replicas), f"each replica has an address of its own ({sorted(addresses)})")

        first = replicas[0]
        killed = kube.inspect(first, "{{.State.Pid}}")
        os.kill(int(killed), 9)
        deadline = time.monotonic() + 30
        state = ""
        while time.monotonic() < deadline:
            state = kube.inspect(first, "{{.State.Status}} {{.RestartCount}} {{.State.Pid}}")
            status, _, pid = state.split()
            if status == "running" and pid not in (killed, "0"):
                break
            time.sleep(0.2)
        got = kube.answers(first)
        restarts = state.split()[1] if state else "0"
        expect(got == f"200 {BYTES}" and restarts != "0", f"{first} killed is restarted and answers again "
                                                           f"(status, restarts, process: {state}; {got})")

        # podman 4.3's `kube down` stops pods with no grace at all (status 137 in its events),
        # so the clean stop the grace period is for is checked with the manifest's own.
        last = replicas[-1]
        stopping = time.monotonic()
        pod.podman("stop", "--time", kube.fields["terminationGracePeriodSeconds"], last, timeout=60)
        took = time.monotonic() - stopping
        status = kube.inspect(last, "{{.State.ExitCode}}")
        expect(took < 2 and status == "0", f"{last} stops within the grace period in {took:.2f} s, status {status}")

        kube.played = False
        kube.inNamespace("kube", "down", kube.manifest)
        left = [name for name in pod.podman("ps", "--all", "--format", "{{.Names}}").stdout.split()
                if name.startswith(f"{kube.fields['name']}-pod-")]
        pods = pod.podman("pod", "ls", "--format", "{{.Name}}").stdout.split()
        expect(not left and not pods, f"podman kube down leaves no pod and no container ({pods} {left})")
