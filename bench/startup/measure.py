#!/usr/bin/env python3
"""Start-up of the real binary against the engine's floor, interleaved, under one display.

For each run: the time from exec until the process reports its first page load finished on
standard error, and the peak memory of the process and all its descendants (the web and
network processes) summed, sampled every 10 ms until a moment after that line.
"""
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

def tree_rss_kib(root):
    children = {}
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open(f'/proc/{pid}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except (OSError, IndexError, ValueError):
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f'/proc/{pid}/status') as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

def run_once(argv, marker, env):
    start = time.monotonic()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, stderr=err, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        peak, loaded_at = 0, None
        deadline = start + 30
        while time.monotonic() < deadline:
            peak = max(peak, tree_rss_kib(proc.pid))
            if loaded_at is None:
                err.seek(0)
                if marker in err.read():
                    loaded_at = time.monotonic()
            elif time.monotonic() - loaded_at > 0.5:
                break
            if proc.poll() is not None:
                break
            time.sleep(0.01)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        if loaded_at is None:
            err.seek(0)
            sys.exit(f'no page load from {argv[0]}:\n' + err.read().decode(errors='replace')[-2000:])
        return loaded_at - start, peak

def main():
    binary, floor, ui, policy, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    home = tempfile.mkdtemp(prefix='ks-bench-startup-')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_CACHE_HOME=os.path.join(home, 'cache'), KESTRUNE_LOG='ks_desktop=debug', NO_COLOR='1')
    env.pop('BROWSER', None)
    app_marker = b'page load url=kestrune://app/index.html event=finished'
    floor_marker = b'page load finished'
    # One unmeasured start of each warms the file cache.
    run_once([binary], app_marker, env)
    run_once([floor, ui, policy], floor_marker, env)
    app_t, app_m, floor_t, floor_m, ratios = [], [], [], [], []
    for _ in range(runs):
        shutil.rmtree(os.path.join(home, 'data'), ignore_errors=True)
        t, m = run_once([binary], app_marker, env)
        ft, fm = run_once([floor, ui, policy], floor_marker, env)
        app_t.append(t); app_m.append(m); floor_t.append(ft); floor_m.append(fm); ratios.append(t / ft)
    ms = lambda xs: ' '.join(f'{x * 1000:.0f}' for x in xs)
    print(f'runs: {runs}')
    print(f'kestrune  start to first page loaded, ms: median {statistics.median(app_t) * 1000:.0f}  [{ms(app_t)}]')
    print(f'floor     start to first page loaded, ms: median {statistics.median(floor_t) * 1000:.0f}  [{ms(floor_t)}]')
    print(f'ratio kestrune/floor (per run, median): {statistics.median(ratios):.3f}')
    print(f'peak memory, all processes, MiB: kestrune median {statistics.median(app_m) / 1024:.0f} '
          f'max {max(app_m) / 1024:.0f}; floor median {statistics.median(floor_m) / 1024:.0f} max {max(floor_m) / 1024:.0f}')
    shutil.rmtree(home, ignore_errors=True)

main()
