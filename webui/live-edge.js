// Keeping a player of the program's live streams near the live edge.
//
// The program's MP4 replies never end and cannot be seeked: the player's
// seekable range stays empty, and Chromium answers a seek in such a stream by
// starting over from its first second. A player that starts 1-2 s behind the
// end of what it has received (Chromium buffers that much before it starts)
// therefore stays that far behind for good, and so does one that stalled and
// then got the delayed media in a burst. keepLiveEdge() closes that distance
// by playing slightly faster (Chromium keeps the pitch) until it is small,
// and plays at the normal rate otherwise.
//
// Media arrives in fragments (64 KiB of stream each, 0.1-1 s of media), so
// the distance to the buffered end is a saw tooth: it drops while the player
// plays through a fragment and jumps when the next one lands. What matters is
// its trough, the reserve left just before the next fragment: that is kept
// near LIVE_EDGE.reserve. The trough is the smallest distance seen over the
// last LIVE_EDGE.windowMs, which spans several fragments.
'use strict';

const LIVE_EDGE = {
  periodMs: 200,    // how often the distance is sampled
  windowMs: 2500,   // the trough is the minimum over this long
  reserve: 0.2,     // s of media to keep ahead of the playhead at the trough
  slack: 0.15,      // start catching up once the trough exceeds reserve + slack
  gain: 0.5,        // extra rate per second of excess trough
  minStep: 0.1,     // the smallest speed-up: 10 % faster closes 0.5 s in 5 s
  maxStep: 0.5,     // the largest, for a distance of seconds after a stall
};

// The rate for a trough `excess` seconds above the reserve, in steps of 0.05
// so that small changes of the distance do not change the rate all the time.
function liveEdgeRate(excess) {
  const step = Math.min(LIVE_EDGE.maxStep, Math.max(LIVE_EDGE.minStep, excess * LIVE_EDGE.gain));
  return 1 + Math.round(step * 20) / 20;
}

// Keeps `video` near the end of what it has buffered, for as long as the page
// lives. Its source may change at any time; each new one starts afresh.
function keepLiveEdge(video) {
  let samples = [];  // [performance.now(), distance in s]
  let catchingUp = false;
  const normal = () => {
    samples = [];
    catchingUp = false;
    if (video.playbackRate !== 1) video.playbackRate = 1;
  };
  // A new source, a stall or a pause: the distance seen so far says nothing
  // about what comes next.
  for (const event of ['emptied', 'waiting', 'pause']) video.addEventListener(event, normal);
  setInterval(() => {
    const buffered = video.buffered;
    if (video.paused || video.readyState < HTMLMediaElement.HAVE_FUTURE_DATA || !buffered.length) return;
    const now = performance.now();
    samples.push([now, buffered.end(buffered.length - 1) - video.currentTime]);
    while (samples[0][0] < now - LIVE_EDGE.windowMs) samples.shift();
    // Decide on a full window only: a shorter one may not hold a trough.
    if (now - samples[0][0] < LIVE_EDGE.windowMs - 2 * LIVE_EDGE.periodMs) return;
    let trough = Infinity;
    for (const sample of samples) trough = Math.min(trough, sample[1]);
    const excess = trough - LIVE_EDGE.reserve;
    if (excess <= 0) catchingUp = false;
    else if (excess > LIVE_EDGE.slack) catchingUp = true;
    const rate = catchingUp ? liveEdgeRate(excess) : 1;
    if (video.playbackRate !== rate) video.playbackRate = rate;
  }, LIVE_EDGE.periodMs);
}
