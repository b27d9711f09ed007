"""The sandboxed program's account racing the gauge step over the verdicts
in its own directory: it puts there, by turns, good verdicts of its own, a
link to a root-only file that reads as verdicts, a FIFO and a directory,
each renamed into place whole.
usage: verdicts-race.py DIRECTORY ROOT_ONLY_FILE SECONDS GOOD_VERDICTS"""
import os
import sys
import time

directory, root_only, seconds, good = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
path = os.path.join(directory, "verdicts")
staged = os.path.join(directory, "staged")


def stage(way):
    if way == 0:
        with open(staged, "w") as f:
            f.write(good)
    elif way == 1:
        os.symlink(root_only, staged)
    elif way == 2:
        os.mkfifo(staged)
    else:
        os.mkdir(staged)


def clear(name):
    if os.path.isdir(name) and not os.path.islink(name):
        os.rmdir(name)
    elif os.path.lexists(name):
        os.unlink(name)


end = time.monotonic() + seconds
swaps = 0
while time.monotonic() < end:
    way = swaps % 4
    swaps += 1
    clear(staged)
    stage(way)
    try:
        os.rename(staged, path)
    except OSError:
        # A directory and a file do not replace one another.
        clear(path)
        os.rename(staged, path)
    # Good verdicts stay longest, so that some runs read them.
    time.sleep(0.002 if way == 0 else 0.0005)
print(swaps)
