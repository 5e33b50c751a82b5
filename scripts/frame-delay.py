#!/usr/bin/env python3
"""How long each video frame took from the publisher to a viewer's reply.

  frame-delay.py record FILE      copies standard input to FILE and notes, per
                                  read, the bytes so far and the wall-clock
                                  time in FILE.times ("<bytes> <seconds>")
  frame-delay.py delay FLV MP4    matches the video frames of the published FLV
                                  (recorded as above) with the viewer's MP4
                                  (recorded as above) and prints the delay per
                                  frame: p50, p95 and max, and the count

A frame is known by its coded data, which the FLV and the MP4 carry
unchanged. Its delay runs from the read that completed it in the FLV to the
read that completed it in the MP4: what the program's path adds between the
publisher's output and the player's input.
"""
import bisect
import struct
import sys
import time

MIN_FRAME = 64  # smaller frames may well occur more than once


def record(path):
    with open(path, 'wb') as out, open(path + '.times', 'w') as times:
        total = 0
        source = sys.stdin.buffer
        while True:
            data = source.read1(65536)
            if not data:
                break
            out.write(data)
            out.flush()
            total += len(data)
            times.write('%d %.6f\n' % (total, time.time()))
            times.flush()


def read_times(path):
    ends, stamps = [], []
    with open(path + '.times') as times:
        for line in times:
            fields = line.split()
            if len(fields) == 2:
                ends.append(int(fields[0]))
                stamps.append(float(fields[1]))
    return ends, stamps


def time_of(ends, stamps, offset):
    """Time of the read that brought byte `offset - 1`, or None."""
    i = bisect.bisect_left(ends, offset)
    return stamps[i] if i < len(stamps) else None


def flv_frames(data):
    """(end offset of the tag, coded frame bytes) of every AVC frame tag."""
    frames = []
    at = 13  # header (9) and the first previous-tag size (4)
    while at + 11 <= len(data):
        kind = data[at] & 0x1F
        size = struct.unpack('>I', b'\0' + data[at + 1:at + 4])[0]
        body = at + 11
        if body + size > len(data):
            break
        # Video, AVC (codec 7), an access unit (packet type 1): the frame is
        # what follows the composition time.
        if kind == 9 and size > 5 and data[body] & 0x0F == 7 and data[body + 1] == 1:
            frames.append((body + size, data[body + 5:body + size]))
        at = body + size + 4
    return frames


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


def delay(flv_path, mp4_path):
    published = open(flv_path, 'rb').read()
    viewed = open(mp4_path, 'rb').read()
    flv_ends, flv_stamps = read_times(flv_path)
    mp4_ends, mp4_stamps = read_times(mp4_path)
    delays = []
    search_from = 0
    for end, frame in flv_frames(published):
        if len(frame) < MIN_FRAME:
            continue
        found = viewed.find(frame, search_from)
        if found < 0:
            continue
        search_from = found + len(frame)
        sent = time_of(flv_ends, flv_stamps, end)
        arrived = time_of(mp4_ends, mp4_stamps, found + len(frame))
        if sent is not None and arrived is not None:
            delays.append(arrived - sent)
    if not delays:
        print('delay: no frame of the publication found in the reply')
        return 1
    print('delay per frame, publisher -> viewer\'s reply: p50 %.2f s, p95 %.2f s, max %.2f s '
          '(%d frames)' % (percentile(delays, 0.5), percentile(delays, 0.95), max(delays),
                           len(delays)))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == 'record':
        record(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == 'delay':
        return delay(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
