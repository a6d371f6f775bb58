"""korvo: the desktop companion's command-line helper.

The launcher "korvo" in the companion's bin folder runs this with the managed Python, inside
shell commands and jobs the platform starts (their PATH has that folder first) or in a terminal.
It tells where it runs: the companion's version, the managed tools, and the service ports the
companion gave the current job.
"""

import os
import shutil
import subprocess
import sys

VERSION = "@PROJECT_VERSION@"

USAGE = """usage: korvo <command>

commands:
  version   the companion's version
  tools     the managed Python and Git, and where they are
  ports     the service ports of this job (PORT and the *_PORT variables)
  help      this text
"""


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unavailable ({e})"
    text = (out.stdout or out.stderr).strip().splitlines()
    return text[0] if text else f"exit {out.returncode}"


def main(argv):
    command = argv[0] if argv else "help"
    if command in ("help", "-h", "--help"):
        sys.stdout.write(USAGE)
        return 0
    if command in ("version", "--version"):
        print(f"korvo {VERSION}")
        return 0
    if command == "tools":
        print(f"python3  {sys.executable}  {sys.version.split()[0]}")
        git = shutil.which("git")
        print(f"git      {git or 'missing'}  {tool_version(['git', '--version']) if git else ''}".rstrip())
        return 0
    if command == "ports":
        ports = {k: v for k, v in os.environ.items() if k == "PORT" or k.endswith("_PORT")}
        for name in sorted(ports):
            print(f"{name}={ports[name]}")
        return 0
    sys.stderr.write(f"korvo: unknown command {command!r}\n\n{USAGE}")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
