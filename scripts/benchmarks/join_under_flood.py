#!/usr/bin/env python3
"""Start-up of new viewers while spoofed first contacts flood every peer that holds the stream.

Each peer on a host of its own (a network namespace on one bridge, 10.77.0.0/16): varno-tracker and a
varno-swarmnode source on 10.77.0.1, PRE connected viewers, then NEW viewers started one after another,
each on a fresh address, first without a flood (control) and then while Ping and RequestAllPeers datagrams
from random spoofed addresses (172.16.0.0/12, a new one for each datagram) reach the source and every
connected viewer at RATE a second each. Prints each new viewer's start-up (start to first delivered
message), the median of each phase and their ratio, what the connected viewers delivered (in order,
gaps, skips, damaged messages) and how many answers went to the spoofed addresses. With several
--build options the same run is made with each build in turn and the figures are printed side by side.

  join_under_flood.py --build LABEL=DIR [--build LABEL=DIR ...] [--rate N] [--pre N] [--new N]
                      [--kinds ping,allpeers,proveit] [--kbps N]

DIR is a build folder (tools/varno-tracker/varno-tracker and tools/varno-swarmnode/varno-swarmnode
under it) or a folder holding the two programs. Needs root (network namespaces, raw sockets).
"""
import argparse
import json
import os
import random
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HUB = '10.77.0.254'
SOURCE = '10.77.0.1'
TRACKER_PORT, SOURCE_PORT, VIEWER_PORT = 7000, 40000, 41000
SEED = '37' * 32


def run(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)


class Network:
    """A bridge in a hub namespace and one namespace per host, each with an address on the bridge."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.hosts = []
        self.hub = prefix + 'hub'
        run(f'ip netns add {self.hub}')
        self._common(self.hub)
        run(f'ip -n {self.hub} link add br0 type bridge && ip -n {self.hub} addr add {HUB}/16 dev br0 && '
            f'ip -n {self.hub} link set br0 up')
        # Answers to the spoofed addresses are counted as they reach the hub, and dropped there.
        run(f'ip -n {self.hub} route add blackhole 172.16.0.0/12 && '
            f'ip netns exec {self.hub} iptables -t mangle -A PREROUTING -d 172.16.0.0/12 && '
            f'ip netns exec {self.hub} sysctl -qw net.ipv4.ip_forward=1')

    @staticmethod
    def _common(ns):
        run(f'ip -n {ns} link set lo up && ip netns exec {ns} sysctl -qw net.ipv4.conf.all.rp_filter=0 '
            f'net.ipv4.conf.default.rp_filter=0')

    def add_host(self, address):
        index = len(self.hosts)
        ns = f'{self.prefix}h{index}'
        link = f'{self.prefix}{index}'
        run(f'ip netns add {ns}')
        self._common(ns)
        run(f'ip link add {link} type veth peer name {link}b && ip link set {link} netns {ns} && '
            f'ip link set {link}b netns {self.hub} && ip -n {self.hub} link set {link}b master br0 up && '
            f'ip -n {ns} addr add {address}/16 dev {link} && ip -n {ns} link set {link} up && '
            f'ip -n {ns} route add default via {HUB}')
        self.hosts.append(ns)
        return ns

    def answers_to_spoofed(self):
        out = subprocess.run(['ip', 'netns', 'exec', self.hub, 'iptables', '-t', 'mangle', '-L', 'PREROUTING',
                              '-n', '-v', '-x'], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if '172.16.0.0/12' in line:
                return int(line.split()[0])
        return 0

    def down(self):
        for ns in self.hosts + [self.hub]:
            subprocess.run(['ip', 'netns', 'del', ns], stderr=subprocess.DEVNULL)


class Node:
    """One varno-swarmnode (or tracker) in a namespace; its output lines are read as they come."""

    def __init__(self, ns, argv):
        self.start = time.monotonic()
        self.process = subprocess.Popen(['ip', 'netns', 'exec', ns] + argv, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.first_delivery = None
        self.seqs = []
        self.damaged = 0
        self.summary = None
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if 'seq' in j:
                if self.first_delivery is None:
                    self.first_delivery = time.monotonic() - self.start
                    self.ready.set()
                self.seqs.append(j['seq'])
                self.damaged += 0 if j.get('ok') else 1
            if j.get('summary'):
                self.summary = j
        self.ready.set()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=5)


def programs(folder):
    for tracker, node in ((f'{folder}/tools/varno-tracker/varno-tracker',
                           f'{folder}/tools/varno-swarmnode/varno-swarmnode'),
                          (f'{folder}/varno-tracker', f'{folder}/varno-swarmnode')):
        if os.path.exists(tracker) and os.path.exists(node):
            return tracker, node
    sys.exit(f'no varno-tracker and varno-swarmnode in {folder}')


def flood(targets, rate, prefix, kinds):
    """Raw IPv4/UDP datagrams from random 172.16.0.0/12 addresses to every target at `rate` a second each,
    until SIGTERM; prints how many went to each target. Runs inside the hub namespace."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    rnd = random.Random(7)
    payloads = {'ping': lambda: bytes([8, 0, 0, 0, 17, rnd.randrange(6)]),
                'allpeers': lambda: bytes([35]) + prefix,
                'proveit': lambda: bytes([52, rnd.randrange(6)]) + rnd.getrandbits(32).to_bytes(4, 'big')}
    makers = [payloads[k] for k in kinds]
    sent = 0
    start = time.monotonic()
    while not stop.is_set():
        due = int((time.monotonic() - start) * rate) + 1
        while sent < due:
            for address, port in targets:
                payload = makers[sent % len(makers)]()
                source = socket.inet_aton('172.%d.%d.%d' % (rnd.randrange(16, 32), rnd.randrange(256),
                                                            rnd.randrange(1, 255)))
                udp = struct.pack('>HHHH', rnd.randrange(1024, 65535), port, 8 + len(payload), 0) + payload
                ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), rnd.randrange(65536), 0, 64, 17, 0,
                                 source, socket.inet_aton(address))
                try:
                    raw.sendto(ip + udp, (address, 0))
                except OSError:
                    pass
            sent += 1
        time.sleep(0.005)
    print(json.dumps({'sent_each': sent, 'seconds': time.monotonic() - start}), flush=True)


def median(values):
    """The median start-up; a viewer that never started counts as the longest wait, so that a phase where
    some never did is not shown better than it was."""
    waits = [float('inf') if v is None else v for v in values]
    return round(statistics.median(waits), 2) if waits else None


def shown(values):
    started = sum(v is not None for v in values)
    return f'{values} ({median(values)}, {started}/{len(values)} started)'


def connected_report(node):
    seqs = node.seqs
    if not seqs:
        return {'delivered': 0}
    in_order = all(b == a + 1 for a, b in zip(seqs, seqs[1:]))
    gaps = sum(1 for a, b in zip(seqs, seqs[1:]) if b > a + 1)
    skipped = node.summary.get('skipped') if node.summary else None
    return {'delivered': len(seqs), 'first': seqs[0], 'last': seqs[-1],
            'share': round(len(set(seqs)) / (seqs[-1] - seqs[0] + 1), 4), 'in_order': in_order,
            'gaps': gaps, 'skipped': skipped, 'damaged': node.damaged}


def one_run(label, folder, args, prefix):
    tracker_bin, node_bin = programs(folder)
    net = Network(prefix)
    nodes = []
    result = {'label': label}
    try:
        core = net.add_host(SOURCE)
        tracker = Node(core, [tracker_bin, '--bind', f'{SOURCE}:{TRACKER_PORT}'])
        nodes.append(tracker)
        time.sleep(0.3)
        source = Node(core, [node_bin, 'source', '--tracker', f'{SOURCE}:{TRACKER_PORT}', '--seed', SEED,
                             '--kbps', str(args.kbps), '--message-bytes', '1000', '--seconds', '3600',
                             '--ports', f'{SOURCE_PORT}-{SOURCE_PORT}'])
        nodes.append(source)
        deadline = time.monotonic() + 10
        while not source.lines and time.monotonic() < deadline:
            time.sleep(0.05)
        keys = json.loads(source.lines[0])
        prefix4 = bytes.fromhex(keys['swarm_id'])[:4]

        def viewer(address, seconds):
            ns = net.add_host(address)
            return Node(ns, [node_bin, 'viewer', '--tracker', f'{SOURCE}:{TRACKER_PORT}', '--key',
                             keys['public_key'], '--seconds', str(seconds),
                             '--ports', f'{VIEWER_PORT}-{VIEWER_PORT}'])

        time.sleep(2)
        connected = []
        for i in range(args.pre):
            v = viewer(f'10.77.1.{i + 1}', 3600)
            nodes.append(v)
            v.ready.wait(30)
            connected.append(v)
        time.sleep(5)

        def phase(octet):
            times = []
            for i in range(args.new):
                v = viewer(f'10.77.{octet}.{i + 1}', args.timeout)
                v.ready.wait(args.timeout + 5)
                times.append(None if v.first_delivery is None else round(v.first_delivery, 2))
                v.stop()
                time.sleep(1)
            return times

        result['control'] = phase(2)
        targets = [f'{SOURCE}:{SOURCE_PORT}'] + [f'10.77.1.{i + 1}:{VIEWER_PORT}' for i in range(args.pre)]
        answers_before = net.answers_to_spoofed()
        flood_start = time.monotonic()
        # The flood runs inside the hub namespace: its datagrams can reach nothing else.
        flooder = subprocess.Popen(['ip', 'netns', 'exec', net.hub, sys.executable, os.path.abspath(__file__),
                                    'flood', str(args.rate), prefix4.hex(), args.kinds] + targets,
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(3)
        result['flood'] = phase(3)
        flooder.terminate()
        flood_out = flooder.communicate(timeout=30)[0]
        flood_seconds = time.monotonic() - flood_start
        result['answers_to_spoofed_per_s'] = round((net.answers_to_spoofed() - answers_before) / flood_seconds)
        try:
            f = json.loads(flood_out.strip().splitlines()[-1])
            result['flood_rate_each'] = round(f['sent_each'] / f['seconds'])
        except (ValueError, IndexError):
            result['flood_rate_each'] = None
        time.sleep(2)
        for v in connected:
            v.stop()
        result['connected'] = [connected_report(v) for v in connected]
    finally:
        for n in reversed(nodes):
            n.stop()
        net.down()
    return result


def main():
    if len(sys.argv) > 1 and sys.argv[1] == 'flood':
        rate, prefix, kinds = int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4].split(',')
        targets = [(t.rsplit(':', 1)[0], int(t.rsplit(':', 1)[1])) for t in sys.argv[5:]]
        flood(targets, rate, prefix, kinds)
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', action='append', required=True, help='LABEL=DIR')
    parser.add_argument('--rate', type=int, default=4096, help='spoofed datagrams a second at each peer')
    parser.add_argument('--pre', type=int, default=2)
    parser.add_argument('--new', type=int, default=6)
    parser.add_argument('--kinds', default='ping,allpeers')
    parser.add_argument('--kbps', type=int, default=400)
    parser.add_argument('--timeout', type=int, default=20, help='seconds a new viewer waits for its first message')
    args = parser.parse_args()
    results = []
    for n, spec in enumerate(args.build):
        label, folder = spec.split('=', 1)
        results.append(one_run(label, folder, args, f'jf{os.getpid() % 100000}{n}'))
        print(json.dumps(results[-1]), flush=True)
    print(f'\nflood: {args.kinds} from random spoofed addresses, {args.rate}/s at the source and at each of '
          f'{args.pre} connected viewers (achieved: {[r["flood_rate_each"] for r in results]}/s each); '
          f'{args.new} new viewers per phase, each on an address of its own')
    print(f'{"build":<12} {"control start-up s (median)":<56} {"flood start-up s (median)":<56} '
          f'{"ratio":>6} {"answers to spoofed/s":>21}')
    for r in results:
        c, f = median(r['control']), median(r['flood'])
        ratio = '-' if c is None or f is None or f == float('inf') else f'{f / c:.2f}'
        print(f'{r["label"]:<12} {shown(r["control"]):<56} {shown(r["flood"]):<56} {ratio:>6} '
              f'{r["answers_to_spoofed_per_s"]:>21}')
    for r in results:
        for i, c in enumerate(r['connected']):
            print(f'{r["label"]:<12} connected viewer {i + 1}: {c}')


if __name__ == '__main__':
    main()
