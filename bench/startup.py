#!/usr/bin/env python3
"""Start-up of the programs, two builds against each other: per run the CPU
(user + system of the child, from wait4) and the wall time, medians over N
rounds that alternate which build goes first. The cases are the small runs
where start-up is most of the cost: waveform-info on a folder of TIFF files
and on a recording, contact-sheet on that folder, a one-event run with TIFF
output and one with containers (a fresh images folder each time).

    bench/startup.py OLD_BUILD_DIR NEW_BUILD_DIR MAKE_RECORDING [N] [WORK_FOLDER]
    CASES="one-event TIFF run" bench/startup.py ...   some cases only

Pin it (taskset -c) and give the machine's load beside the figures.
"""
import os, shutil, statistics, subprocess, sys, tempfile, time
old, new, make = sys.argv[1], sys.argv[2], sys.argv[3]
N = int(sys.argv[4]) if len(sys.argv) > 4 else 100
w = sys.argv[5] if len(sys.argv) > 5 else tempfile.mkdtemp(prefix='wfx-startup-')
own_folder = len(sys.argv) <= 5
shutil.rmtree(w, ignore_errors=True)
os.makedirs(w)
rec = w + '/r.wfm'
subprocess.run([make, '--events', '1', '--channels', '8', '--image-channels', '6', '--window', '256', '--band', '16:120',
                '--windows', '40:90', '--seed', '7', '--output', rec], check=True, stdout=subprocess.DEVNULL)
def props(name, output):
    p = f'{w}/{name}.properties'
    open(p, 'w').write(f'KPX_FILE={rec}\nIMAGE_DIR={w}/{name}\nNUM_EVENTS=1\nOUTPUT={output}\n')
    return p
subprocess.run([old + '/waveform-extract', '--propertiesFile', props('tiffs', 'tiff')], check=True, stdout=subprocess.DEVNULL)
cases = {
  'waveform-info TIFF folder': (lambda b: [b + '/waveform-info', w + '/tiffs'], None),
  'waveform-info recording': (lambda b: [b + '/waveform-info', rec], None),
  'contact-sheet TIFF folder': (lambda b: [b + '/contact-sheet', w + '/tiffs', w + '/sheet.png'], None),
  'one-event TIFF run': (lambda b: [b + '/waveform-extract', '--propertiesFile', props('t', 'tiff')], w + '/t'),
  'one-event container run': (lambda b: [b + '/waveform-extract', '--propertiesFile', props('c', 'hdf5')], w + '/c'),
  'Python import': (lambda b: ['/usr/bin/python3', '-c', f'import sys; sys.path.insert(0, {b + "/python"!r}); '
                               'import waveform_extract'], None),
}
only = os.environ.get('CASES')
def run(argv, clean):
    if clean: shutil.rmtree(clean, ignore_errors=True)
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_OPEN, 1, '/dev/null', os.O_WRONLY, 0),
                                                              (os.POSIX_SPAWN_OPEN, 2, '/dev/null', os.O_WRONLY, 0)])
    _, _, ru = os.wait4(pid, 0)
    return ru.ru_utime + ru.ru_stime, time.perf_counter() - t0
for name, (argv, clean) in cases.items():
    if only and name not in only: continue
    res = {old: ([], []), new: ([], [])}
    for i in range(N):
        for b in ((old, new) if i % 2 == 0 else (new, old)):
            c, t = run(argv(b), clean)
            res[b][0].append(c); res[b][1].append(t)
    m = lambda x: statistics.median(x) * 1000
    print(f'{name:28s} CPU ms before {m(res[old][0]):6.2f} after {m(res[new][0]):6.2f}   '
          f'wall ms before {m(res[old][1]):6.2f} after {m(res[new][1]):6.2f}', flush=True)
if own_folder:
    shutil.rmtree(w, ignore_errors=True)
