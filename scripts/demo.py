#!/usr/bin/env python3
"""Runs the window program and the service mode in a private folder and prints what they did."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")
START = time.time()


def say(text):
    print("[%7.3f s] %s" % (time.time() - START, text), flush=True)


def main():
    state = tempfile.mkdtemp(prefix="brindleway-demo-")
    env = dict(os.environ)
    env.update({
        "BRINDLEWAY_PLATFORM_DIR": os.path.join(state, "platform"),
        "BRINDLEWAY_APP_DIR": os.path.join(state, "app"),
        "BRINDLEWAY_SETTINGS": os.path.join(state, "settings.ini"),
        "BRINDLEWAY_TIME_SCALE": "1",
        "QT_QPA_PLATFORM": "offscreen",
    })
    os.makedirs(env["BRINDLEWAY_APP_DIR"])
    open(env["BRINDLEWAY_SETTINGS"], "w").write("[Settings]\n")
    exe = os.path.join(BIN, "Brindleway.exe")
    procs = []
    try:
        say("starting the window program (offscreen)")
        first = subprocess.Popen([exe], env=env)
        procs.append(first)
        time.sleep(1.5)
        say("starting a second window program: it finds the first and asks it to show itself")
        second = subprocess.run([exe], env=env, timeout=30)
        say("second window program ended with exit code %d" % second.returncode)
        say("running the service mode entry")
        subprocess.run([exe, "--mod=service", "--port=9999"], env=env, timeout=30)
        logdir = os.path.join(env["BRINDLEWAY_APP_DIR"], "log")
        for name in sorted(os.listdir(logdir)):
            say("log file %s:" % name)
            sys.stdout.write(open(os.path.join(logdir, name), encoding="utf-8", errors="replace").read())
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(state, ignore_errors=True)
        say("all programs stopped")


if __name__ == "__main__":
    main()
