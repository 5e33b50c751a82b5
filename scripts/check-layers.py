#!/usr/bin/env python3
"""Checks the tree's #include lines against the layer map.

Each folder is one layer; a file may include from its own layer and from the
layers below it, never upwards or sideways:

  basis      -> nothing of ours
  swarm      -> basis                    (no media, no stream messages)
  media      -> basis                    (no swarm, no stream messages)
  analytics  -> basis
  tracker    -> basis                    (the swarm tracker's logic)
  live       -> swarm, media, basis
  app        -> live, media, swarm, analytics, basis   (src/, include/varno/)
  webui      -> app and below                          (src/webui/)
  shell      -> webui, app and below                   (src/shell/)
  testing    -> the libraries, never tools/tests/bench/fuzz (test doubles,
                the swarm simulator)

No library includes from tools/, tests/, bench/ or fuzz/ (those may use any
library), and no file reaches into another folder by a relative path ("../"):
what a file may use comes through its target's include folders.

An include is resolved as the compiler would find it: beside the including
file first, then in the tree's include folders. Includes that resolve to no
file of the tree (system and generated headers) are classified by their
prefix where it names a layer, otherwise ignored.

Usage: check-layers.py [--root DIR]   (prints each violation, exits 1 on any)
       check-layers.py --self-test    (a small tree with one violation per
                                       rule must fail, a clean one pass)
"""
import argparse
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c')

LIBRARIES = ('basis', 'swarm', 'media', 'analytics', 'tracker', 'live', 'app', 'webui', 'shell',
             'testing')
OUTSIDE = ('tools', 'tests', 'bench', 'fuzz')
ALLOWED = {
    'basis': {'basis'},
    'swarm': {'swarm', 'basis'},
    'media': {'media', 'basis'},
    'analytics': {'analytics', 'basis'},
    'tracker': {'tracker', 'basis'},
    'live': {'live', 'swarm', 'media', 'basis'},
    'app': {'app', 'live', 'media', 'swarm', 'analytics', 'basis'},
    'webui': {'webui', 'app', 'live', 'media', 'swarm', 'analytics', 'basis'},
    'shell': {'shell', 'webui', 'app', 'live', 'media', 'swarm', 'analytics', 'basis'},
    'testing': set(LIBRARIES),
}
# Headers made by the build, named by the layer that makes them.
GENERATED_PREFIXES = {'live/proto/': 'live'}


def layer_of(relative):
    """The layer a tree path (with / separators) belongs to, or None."""
    parts = relative.split('/')
    top = parts[0]
    if top in ('basis', 'swarm', 'media', 'analytics', 'tracker', 'live', 'testing') + OUTSIDE:
        return top
    if top == 'include' and len(parts) > 1 and parts[1] == 'varno':
        return 'app'
    if top == 'src':
        if len(parts) > 1 and parts[1] == 'webui':
            return 'webui'
        if len(parts) > 1 and parts[1] == 'shell':
            return 'shell'
        return 'app'
    return None


def include_roots(root):
    """The folders an #include "x" is looked up in, as the targets add them."""
    roots = []
    for folder, dirs, _ in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith('.') and not d.startswith('build')]
        if os.path.basename(folder) == 'include':
            roots.append(folder)
    for extra in ('src', 'src/shell', 'src/shell/desktop', 'tests', 'tests/media', 'bench', ''):
        path = os.path.join(root, extra)
        if os.path.isdir(path):
            roots.append(path)
    tools = os.path.join(root, 'tools')
    if os.path.isdir(tools):
        roots += [os.path.join(tools, d) for d in sorted(os.listdir(tools))
                  if os.path.isdir(os.path.join(tools, d))]
    return roots


def resolve(root, roots, including, name):
    """The tree path (relative to root) an include names, or None."""
    for base in [os.path.dirname(including)] + roots:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return os.path.relpath(candidate, root).replace(os.sep, '/')
    return None


def check(root):
    root = os.path.abspath(root)
    roots = include_roots(root)
    problems = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith('.') and not d.startswith('build'))
        for file_name in sorted(files):
            if not file_name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, file_name)
            relative = os.path.relpath(path, root).replace(os.sep, '/')
            source_layer = layer_of(relative)
            if source_layer is None:
                continue
            with open(path, encoding='utf-8', errors='replace') as source:
                text = source.read()
            for match in INCLUDE.finditer(text):
                name = match.group(1)
                line = text.count('\n', 0, match.start()) + 1
                where = f'{relative}:{line}: #include "{name}"'
                if name.startswith('../') or '/../' in name:
                    problems.append(f'{where}: reaches another folder by a relative path')
                    continue
                target = resolve(root, roots, path, name)
                if target is not None:
                    target_layer = layer_of(target)
                else:
                    target_layer = next((layer for prefix, layer in GENERATED_PREFIXES.items()
                                         if name.startswith(prefix)), None)
                if target_layer is None or target_layer == source_layer:
                    continue
                if source_layer in OUTSIDE:
                    # Tools, tests, benchmarks and fuzzers use whatever their
                    # targets give them (a tool's tests its headers).
                    continue
                if target_layer not in ALLOWED[source_layer]:
                    shown = target if target is not None else target_layer
                    problems.append(f'{where}: the {source_layer} layer includes {shown} '
                                    f'({target_layer})')
    return problems


def self_test():
    """A tree with one violation per rule fails with exactly those; without them it passes."""
    files = {
        'basis/include/basis/Log.h': '',
        'swarm/include/p2p/Peer.h': '#include "basis/Log.h"\n',
        'media/include/media/Flv.h': '#include "basis/Log.h"\n',
        'live/include/live/Stream.h': '#include "p2p/Peer.h"\n#include "media/Flv.h"\n',
        'include/varno/session.hpp': '#include "live/Stream.h"\n#include "live/proto/x.pb.h"\n',
        'src/webui/webui.hpp': '#include "varno/session.hpp"\n',
        'src/shell/program.hpp': '#include "webui/webui.hpp"\n',
        'src/shell/main.cpp': '#include "program.hpp"\n',
        'tools/varno-tracker/TrackerCore.h': '#include "p2p/Peer.h"\n',
        'testing/swarm_sim/include/swarm_sim/Sim.h': '#include "p2p/Peer.h"\n',
        'tests/support/Wait.h': '',
        'tests/media/support/FlvReader.h': '#include "media/Flv.h"\n',
        'bench/media/bench.cpp': '#include "support/FlvReader.h"\n',
    }
    violations = {
        'basis/src/Bad.cpp': '#include "p2p/Peer.h"\n',                 # basis reaches up
        'swarm/src/Bad.cpp': '#include "media/Flv.h"\n',                # swarm knows media
        'media/src/Bad.cpp': '#include "live/proto/x.pb.h"\n',          # media knows messages
        'include/varno/bad.hpp': '#include "webui/webui.hpp"\n',        # app reaches the web server
        'src/bad.cpp': '#include "program.hpp"\n',                      # app reaches the shell
        'src/webui/bad.cpp': '#include "program.hpp"\n',                # web server reaches the shell
        'testing/swarm_sim/src/Bad.cpp': '#include "TrackerCore.h"\n',  # a library uses a tool
        'live/src/Bad.cpp': '#include "support/Wait.h"\n',              # a library uses the tests
        'bench/media/bad.cpp': '#include "../../tests/media/support/FlvReader.h"\n',
    }

    def make(tree, contents):
        for relative, text in contents.items():
            path = os.path.join(tree, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as out:
                out.write(text)

    with tempfile.TemporaryDirectory() as tree:
        make(tree, files)
        clean = check(tree)
        if clean:
            print('a clean tree was refused:\n  ' + '\n  '.join(clean))
            return 1
        make(tree, violations)
        found = check(tree)
        caught = {v for v in violations if any(p.startswith(v + ':') for p in found)}
        missed = sorted(set(violations) - caught)
        extra = [p for p in found if p.split(':', 1)[0] not in violations]
        for problem in found:
            print('found as expected: ' + problem)
        if missed or extra:
            print('missed: ' + ', '.join(missed) if missed else '',
                  'unexpected: ' + '; '.join(extra) if extra else '')
            return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..'))
    parser.add_argument('--self-test', action='store_true')
    arguments = parser.parse_args()
    if arguments.self_test:
        return self_test()
    problems = check(arguments.root)
    for problem in problems:
        print(problem)
    if problems:
        print(f'{len(problems)} include(s) across the layer map')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
