#pragma once
// The page every playback test opens in headless Chromium: it plays
// /video.mp4 from the server that serves it and reports once, through
// GET /result?..., as soon as playback has reached 3 s (however long a
// loaded machine takes to get there), on the first error, or after 90 s.
// Reported values: t (current time), w and h (video size), audioBytes and
// videoBytes (decoded so far), paused, ready (readyState), and error,
// playError or timeout when something went wrong. ParseQuery in
// HeadlessChromium.h reads them.
namespace varno::test {

inline constexpr const char* kPlayerPage = R"(<!doctype html>
<html><body>
<video id="v" src="/video.mp4" autoplay muted playsinline></video>
<script>
const v = document.getElementById('v');
let reported = false;
function report(extra) {
  if (reported) return;
  reported = true;
  const q = 't=' + v.currentTime + '&w=' + v.videoWidth + '&h=' + v.videoHeight +
            '&audioBytes=' + (v.webkitAudioDecodedByteCount || 0) +
            '&videoBytes=' + (v.webkitVideoDecodedByteCount || 0) +
            '&paused=' + v.paused + '&ready=' + v.readyState + extra;
  fetch('/result?' + q);
}
v.addEventListener('error', () => report('&error=' +
    (v.error ? v.error.code + ':' + encodeURIComponent(v.error.message) : 'unknown')));
v.addEventListener('playing', () => {
  const poll = setInterval(() => { if (v.currentTime >= 3) { clearInterval(poll); report(''); } }, 100);
}, {once: true});
v.play().catch(e => report('&playError=' + encodeURIComponent(String(e))));
setTimeout(() => report('&timeout=1'), 90000);
</script>
</body></html>
)";

}  // namespace varno::test
