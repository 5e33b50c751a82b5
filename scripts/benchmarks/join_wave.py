#!/usr/bin/env python3
"""Start-up of viewers joining together against viewers joining alone, with real processes.

Each host is a network namespace on one bridge (join_under_flood.py's Network): varno-tracker and a
varno-swarmnode source on 10.77.0.1, then LONE viewers started one after another, each alone on an
address of its own, then WAVE viewers started together (one every SPACING ms) on ONE address (ports of
their own, as behind one NAT), then WAVE viewers started the same way on WAVE addresses. Start-up =
the viewer's start to its first delivered message.

With --flood RATE each wave is run a second time on fresh addresses while spoofed datagrams (--flood-kinds,
by default RequestAllPeers) from random addresses reach every peer, the joining viewers included, at RATE a
second each (join_under_flood.py's flood), and the flooded wave's median is compared with the same wave's
without the flood.

Two layouts:
  stay  the lone viewers keep watching while the waves join (a swarm with a few viewers in it);
  gone  each lone viewer ends before the next starts, and the waves join a swarm of the source
        alone (every club's members are then newcomers: the wave's clubs come through one
        another, where each lone viewer took every club straight from the source).

  join_wave.py --build LABEL=DIR [--build LABEL=DIR ...] [--layout stay|gone] [--lone N]
               [--wave N] [--reps N] [--kbps N] [--spacing MS] [--flood RATE] [--flood-kinds K,K]

Builds are run in turn, repeated --reps times interleaved. Prints one JSON line per run, then each
run's medians and ratios and the ratios of the pooled medians per build. Needs root.
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location('join_under_flood', os.path.join(_here, 'join_under_flood.py'))
juf = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(juf)


def median(values):
    return statistics.median(float('inf') if v is None else v for v in values)


def one_run(label, folder, args, prefix):
    tracker_bin, node_bin = juf.programs(folder)
    net = juf.Network(prefix)
    nodes = []
    result = {'label': label, 'layout': args.layout}
    try:
        core = net.add_host(juf.SOURCE)
        nodes.append(juf.Node(core, [tracker_bin, '--bind', f'{juf.SOURCE}:{juf.TRACKER_PORT}']))
        time.sleep(0.3)
        source = juf.Node(core, [node_bin, 'source', '--tracker', f'{juf.SOURCE}:{juf.TRACKER_PORT}',
                                 '--seed', juf.SEED, '--kbps', str(args.kbps), '--message-bytes', '1000',
                                 '--seconds', '3600', '--ports', f'{juf.SOURCE_PORT}-{juf.SOURCE_PORT}'])
        nodes.append(source)
        deadline = time.monotonic() + 10
        while not source.lines and time.monotonic() < deadline:
            time.sleep(0.05)
        keys = json.loads(source.lines[0])
        key = keys['public_key']
        time.sleep(2)

        def viewer(ns, port, seconds):
            return juf.Node(ns, [node_bin, 'viewer', '--tracker', f'{juf.SOURCE}:{juf.TRACKER_PORT}',
                                 '--key', key, '--seconds', str(seconds), '--ports', f'{port}-{port}'])

        def started(viewers):
            for v in viewers:
                v.ready.wait(30)
            return [None if v.first_delivery is None else round(v.first_delivery, 2) for v in viewers]

        lone, staying = [], []
        for i in range(args.lone):
            v = viewer(net.add_host(f'10.77.2.{i + 1}'), juf.VIEWER_PORT, 3600)
            lone += started([v])
            if args.layout == 'stay':
                staying.append(v)
            else:
                v.stop()
            time.sleep(1)
        result['lone'] = lone

        # Every host exists before its wave starts, and both waves start alike: one viewer every
        # --spacing ms (each program's own start-up, a few tens of ms of CPU, would otherwise
        # queue behind the others' on a machine of a few cores).
        def start_wave(hosts, ports):
            wave = []
            for host, port in zip(hosts, ports):
                wave.append(viewer(host, port, 30))
                time.sleep(args.spacing / 1000)
            return wave

        def flooding(addresses, ports):
            """The flood at the source, the staying viewers and the wave's endpoints, from the hub."""
            targets = [f'{juf.SOURCE}:{juf.SOURCE_PORT}']
            targets += [f'10.77.2.{i + 1}:{juf.VIEWER_PORT}' for i in range(len(staying))]
            targets += [f'{a}:{p}' for a, p in zip(addresses, ports)]
            prefix4 = bytes.fromhex(keys['swarm_id'])[:4]
            return subprocess.Popen(['ip', 'netns', 'exec', net.hub, sys.executable, juf.__file__, 'flood',
                                     str(args.flood), prefix4.hex(), args.flood_kinds] + targets,
                                    stdout=subprocess.PIPE, text=True)

        def one_wave(name, octet, shared_address):
            addresses = ([f'10.77.{octet}.1'] * args.wave if shared_address
                         else [f'10.77.{octet}.{i + 1}' for i in range(args.wave)])
            ports = ([juf.VIEWER_PORT + i for i in range(args.wave)] if shared_address
                     else [juf.VIEWER_PORT] * args.wave)
            hosts = [net.add_host(addresses[0])] * args.wave if shared_address else [net.add_host(a) for a in addresses]
            flooder = None
            if name.endswith('_flood'):
                answers = net.answers_to_spoofed()
                flood_start = time.monotonic()
                flooder = flooding(addresses, ports)
                time.sleep(3)
            else:
                time.sleep(2)
            wave = start_wave(hosts, ports)
            result[name] = started(wave)
            if flooder:
                flooder.terminate()
                out = flooder.communicate(timeout=30)[0]
                seconds = time.monotonic() - flood_start
                try:
                    f = json.loads(out.strip().splitlines()[-1])
                    result[name + '_rate_each'] = round(f['sent_each'] / f['seconds'])
                except (ValueError, IndexError):
                    result[name + '_rate_each'] = None
                result[name + '_answers_to_spoofed_per_s'] = round((net.answers_to_spoofed() - answers) / seconds)
            for v in wave:
                v.stop()

        one_wave('one_address', 3, True)
        one_wave('own_addresses', 4, False)
        if args.flood:
            one_wave('one_address_flood', 5, True)
            one_wave('own_addresses_flood', 6, False)
        for v in staying:
            v.stop()
    finally:
        for n in reversed(nodes):
            n.stop()
        net.down()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', action='append', required=True, help='LABEL=DIR')
    parser.add_argument('--layout', choices=['stay', 'gone'], default='stay')
    parser.add_argument('--lone', type=int, default=3)
    parser.add_argument('--wave', type=int, default=20)
    parser.add_argument('--reps', type=int, default=1)
    parser.add_argument('--kbps', type=int, default=1000)
    parser.add_argument('--spacing', type=float, default=20, help='ms between the starts of a wave')
    parser.add_argument('--flood', type=int, default=0,
                        help='spoofed datagrams a second at each peer during a second run of each wave')
    parser.add_argument('--flood-kinds', default='allpeers', help='ping, allpeers and/or proveit')
    args = parser.parse_args()
    results = []
    for rep in range(args.reps):
        for n, spec in enumerate(args.build):
            label, folder = spec.split('=', 1)
            results.append(one_run(label, folder, args, f'jw{os.getpid() % 10000}{rep}{n}'))
            print(json.dumps(results[-1]), flush=True)
    print(f'\nlayout {args.layout}: {args.lone} lone viewers, then {args.wave} together on one address, then '
          f'{args.wave} together on {args.wave} addresses (one every {args.spacing:g} ms); {args.kbps} kbps; '
          f'start-up in s (median)')
    print(f'{"build":<10} {"lone":>6} {"one address":>12} {"ratio":>6} {"own addresses":>14} {"ratio":>6}')
    pooled = {}
    for r in results:
        lone, one, own = median(r['lone']), median(r['one_address']), median(r['own_addresses'])
        print(f'{r["label"]:<10} {lone:>6.2f} {one:>12.2f} {one / lone:>6.2f} {own:>14.2f} {own / lone:>6.2f}')
        p = pooled.setdefault(r['label'], {'lone': [], 'one_address': [], 'own_addresses': []})
        for k in p:
            p[k] += r[k]
    for label, p in pooled.items():
        lone, one, own = median(p['lone']), median(p['one_address']), median(p['own_addresses'])
        print(f'{label + " all":<10} {lone:>6.2f} {one:>12.2f} {one / lone:>6.2f} {own:>14.2f} {own / lone:>6.2f}')
    if args.flood:
        print(f'\nthe same waves while {args.flood_kinds} from random spoofed addresses reach every peer at '
              f'{args.flood}/s each; start-up in s (median), flooded over not flooded')
        print(f'{"build":<10} {"one address":>12} {"flooded":>8} {"ratio":>6} {"own addresses":>14} {"flooded":>8} '
              f'{"ratio":>6} {"flood/s":>8} {"answers to spoofed/s":>21}')
        for r in results:
            one, own = median(r['one_address']), median(r['own_addresses'])
            one_f, own_f = median(r['one_address_flood']), median(r['own_addresses_flood'])
            print(f'{r["label"]:<10} {one:>12.2f} {one_f:>8.2f} {one_f / one:>6.2f} {own:>14.2f} {own_f:>8.2f} '
                  f'{own_f / own:>6.2f} {str(r.get("own_addresses_flood_rate_each")):>8} '
                  f'{str(r.get("own_addresses_flood_answers_to_spoofed_per_s")):>21}')


if __name__ == '__main__':
    main()
