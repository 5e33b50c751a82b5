// The page of the program: go live, watch, chat, follow, settings. It talks
// to the program only through the REST API under /api/, the web messages of
// the program's window (window.chrome.webview) and the MP4 stream it plays.
'use strict';

const RTMP_ADDRESS = 'rtmp://127.0.0.1:1935/app';
const POLL_MS = 1500;

const state = {
  token: '',
  appId: '',
  // This instance's name ("-cn"), '' for the default instance.
  instance: '',
  settings: {},
  texts: {},
  channels: [],
  channel: null,
  preview: 0,
  watching: null,
  watchErrors: 0,
  // The viewer's page learnt from the program that the stream has ended.
  watchEnded: false,
  busy: false,
  // A press of "Enable tipping" waits for the program's answers.
  tipping: false,
  // Requests in a row that got no answer from the program.
  unanswered: 0,
  // Whether chat messages reach the other side now (the "connected" of GET
  // "messages"; null until the program said), and a viewer's message kept
  // until they do.
  chatReach: {streamer: null, viewer: false},
  // Whether the streamer's chat server is switched on at all (null: not
  // known yet).
  chatServerOn: null,
  pendingViewerMessage: '',
  // A waiting line's post is under way.
  sendingPending: false,
  // This instance's own name in the chats it watches ('' for none), whether
  // the page asked for one, and whether a typed line waits for it.
  ownChatName: '',
  chatNameAsked: false,
  lineWaitsForName: false,
  // Whether the streamer's broadcast is live, as the last status said (null:
  // not known, while the page watches a stream).
  live: null,
  // The person asked to see the preview (it shows while the broadcast is
  // live, and the broadcast's end closes it).
  previewShown: false,
  // The page muted the player because the browser refused to play it with
  // sound (and the person has not turned the sound on since).
  autoMuted: false,
};

const $ = (id) => document.getElementById(id);

// ---- texts: "<locale>.lang" files, lines of the 64-bit FNV-1a hash of the
// English text (16 hex digits) and the translation.

const hashes = new Map();
function textHash(english) {
  let hash = hashes.get(english);
  if (hash) return hash;
  let h = 0xcbf29ce484222325n;
  for (const byte of new TextEncoder().encode(english)) {
    h ^= BigInt(byte);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  hash = h.toString(16).padStart(16, '0');
  hashes.set(english, hash);
  return hash;
}

function parseLang(text) {
  const texts = {};
  for (const line of text.split('\n')) {
    const match = /^([0-9a-f]{16})[ \t](.*?)\r?$/.exec(line);
    if (match) texts[match[1]] = match[2];
  }
  return texts;
}

function t(english) {
  const text = state.texts[textHash(english)];
  return text === undefined ? english : text;
}

// Shows an English text translated, and keeps the English for later changes
// of language.
function say(element, english) {
  element.dataset.i18n = english;
  showText(element, t(english));
}

// Sets an element's text; a part named in its "data-nowrap" (a command-line
// option, say) stays whole on one line.
function showText(element, text) {
  const whole = element.dataset.nowrap;
  const at = whole ? text.indexOf(whole) : -1;
  if (at < 0) {
    element.textContent = text;
    return;
  }
  const part = document.createElement('span');
  part.className = 'nowrap';
  part.textContent = whole;
  element.replaceChildren(text.slice(0, at), part, text.slice(at + whole.length));
}

// Shows a text that is not translated (a figure, a name).
function show(element, text) {
  delete element.dataset.i18n;
  element.textContent = text;
}

function applyTexts() {
  for (const element of document.querySelectorAll('[data-i18n]')) showText(element, t(element.dataset.i18n));
}

async function loadLanguage(locale) {
  state.texts = {};
  if (locale && locale !== 'en') {
    try {
      const answer = await fetch('lang/' + encodeURIComponent(locale) + '.lang');
      if (answer.ok) state.texts = parseLang(await answer.text());
    } catch (e) {
      // No file for this language: English.
    }
  }
  document.documentElement.lang = locale || 'en';
  applyTexts();
}

let noticeTimer = 0;
function notice(english, detail) {
  const element = $('notice');
  say(element, english);
  if (detail) element.textContent += ': ' + detail;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { element.textContent = ''; delete element.dataset.i18n; }, 6000);
}

// ---- the REST API

async function api(method, path, body) {
  const headers = {};
  if (method !== 'GET' && method !== 'HEAD') headers.Authorization = 'Bearer ' + state.token;
  const init = {method, headers};
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let answer, text;
  try {
    answer = await fetch('/api/' + path, init);
    text = await answer.text();
  } catch (e) {
    programUnanswered();
    throw e;
  }
  programAnswered();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (e) {
    data = null;
  }
  return {status: answer.status, ok: answer.ok, data};
}

// ---- whether the program answers: a request that gets no answer at all
// (the program has exited, or its server is gone) is no state to show.

function programUnanswered() {
  state.unanswered += 1;
  // One lost request can be a passing hiccup; two in a row (three seconds of
  // polling) are not.
  if (state.unanswered < 2) return;
  const banner = $('program-state');
  say(banner, 'The program cannot be reached. Is it still running?');
  banner.hidden = false;
  setLiveStatus(null);
  setChatReach('streamer', false);
  setChatReach('viewer', false);
}

function programAnswered() {
  state.unanswered = 0;
  $('program-state').hidden = true;
}

// Rows come as {"data": [...]} or, when there are none, 404 with "data": "".
function rows(answer) {
  return answer.ok && answer.data && Array.isArray(answer.data.data) ? answer.data.data : [];
}

function failure(answer) {
  return (answer.data && typeof answer.data.message === 'string') ? answer.data.message : String(answer.status);
}

// Trackers and keys go into the player's query unencoded (the server reads
// queries as they stand), so only their own characters are allowed.
const TRACKER_PATTERN = /^[0-9A-Za-z:.[\]-]{1,300}$/;
const KEY_PATTERN = /^[0-9a-f]{64}$/;

function parseWatchInput(text) {
  const input = text.trim();
  if (KEY_PATTERN.test(input.toLowerCase())) return {key: input.toLowerCase(), tracker: ''};
  const link = /(l?magnet|varno):(?:\?|\/\/|\\\\)?(?:xt=urn:nuvrel:)?([a-z0-9]{64})/i.exec(input);
  if (!link) return null;
  const tracker = /&tr=([0-9a-zA-Z:.]+)/i.exec(input);
  return {key: link[2].toLowerCase(), tracker: tracker ? tracker[1] : '',
    name: linkText(input, 'dn'), username: linkText(input, 'un')};
}

// A percent-encoded text of a watch link ("dn": the channel's name, "un":
// the streamer's name), or '' when the link has none or a malformed one.
function linkText(link, name) {
  const match = new RegExp('&' + name + '=([^&#]*)').exec(link);
  return match ? linkName(match[1]) : '';
}

// A name as a watch link carries it (percent-encoded), decoded; '' when it
// is none. A name cut inside a character (a link shortened by hand or by
// another program) shows the whole characters before the cut, and bytes
// that are no text show as U+FFFD.
function linkName(encoded) {
  if (typeof encoded !== 'string') return '';
  const bytes = [];
  for (let i = 0; i < encoded.length;) {
    if (/^%[0-9a-fA-F]{2}$/.test(encoded.slice(i, i + 3))) {
      bytes.push(parseInt(encoded.slice(i + 1, i + 3), 16));
      i += 3;
    } else {
      const character = String.fromCodePoint(encoded.codePointAt(i));
      bytes.push(...new TextEncoder().encode(character));
      i += character.length;
    }
  }
  // A last character whose bytes did not all come.
  let lead = bytes.length - 1;
  while (lead > 0 && lead > bytes.length - 4 && (bytes[lead] & 0xc0) === 0x80) lead -= 1;
  const size = bytes[lead] >= 0xf0 ? 4 : bytes[lead] >= 0xe0 ? 3 : bytes[lead] >= 0xc0 ? 2 : 1;
  if (lead >= 0 && lead + size > bytes.length) bytes.length = lead;
  // At most 200 characters, cut between whole ones (a UTF-16 slice could
  // leave half of a pair, which no JSON text takes).
  return Array.from(new TextDecoder().decode(new Uint8Array(bytes)).trim()).slice(0, 200).join('');
}

// The link viewers open or paste: the key, the tracker, and the names a
// follow keeps.
function watchLink(key, tracker, name, username) {
  return 'magnet:?xt=urn:nuvrel:' + key + (tracker ? '&tr=' + tracker : '') +
      (name ? '&dn=' + encodeURIComponent(name) : '') + (username ? '&un=' + encodeURIComponent(username) : '');
}

// ---- tabs

const TABS = ['live', 'watch', 'follows', 'settings'];

function showTab(name, focus) {
  for (const tab of TABS) {
    const button = $('tab-' + tab);
    const selected = tab === name;
    button.setAttribute('aria-selected', String(selected));
    button.tabIndex = selected ? 0 : -1;
    $(tab).hidden = !selected;
    if (selected && focus) button.focus();
  }
  if (name !== 'live') stopPreview();
  if (name === 'live') {
    startPreview();
    pollLive().catch(() => {});
  }
  if (name === 'follows') loadFollows();
}

function bindTabs() {
  TABS.forEach((tab, index) => {
    const button = $('tab-' + tab);
    button.addEventListener('click', () => showTab(tab, false));
    button.addEventListener('keydown', (event) => {
      let next = -1;
      if (event.key === 'ArrowRight') next = (index + 1) % TABS.length;
      if (event.key === 'ArrowLeft') next = (index + TABS.length - 1) % TABS.length;
      if (event.key === 'Home') next = 0;
      if (event.key === 'End') next = TABS.length - 1;
      if (next >= 0) {
        event.preventDefault();
        showTab(TABS[next], true);
      }
    });
  });
}

// ---- channels and going live

async function loadChannels(selectId) {
  state.channels = rows(await api('GET', 'channels'));
  const select = $('channel-select');
  select.textContent = '';
  for (const channel of state.channels) {
    const option = document.createElement('option');
    option.value = channel.id;
    option.textContent = channel.name || channel.stream_key.slice(0, 12);
    select.append(option);
  }
  $('no-channels').hidden = state.channels.length > 0;
  select.hidden = state.channels.length === 0;
  $('channel-select-label').hidden = state.channels.length === 0;
  const chosen = state.channels.find((c) => c.id === selectId) || state.channels[0] || null;
  if (chosen) select.value = chosen.id;
  showChannel(chosen);
}

function showChannel(channel) {
  stopPreview();
  state.channel = channel;
  $('channel-card').hidden = !channel;
  $('streamer-chat').hidden = !channel;
  if (!channel) return;
  $('channel-title').textContent = channel.name;
  $('rtmp-address').value = RTMP_ADDRESS;
  $('stream-key').value = channel.stream_key;
  $('watch-link').value = watchLink(channel.stream_key, TRACKER_PATTERN.test(channel.tracker_url || '') ? channel.tracker_url : '',
      channel.name, channel.username);
  $('wallet-address').value = channel.wallet_address || '';
  if (state.watching) setLiveUnknown();
  else setLiveStatus(null);
  if (!$('live').hidden) startPreview();
}

async function createChannel(event) {
  event.preventDefault();
  if (state.busy) return;
  const body = {name: $('channel-name').value.trim(), username: $('channel-username').value.trim(),
    about: $('channel-about').value.trim()};
  const tracker = $('channel-tracker').value.trim();
  if (!body.name) {
    notice('A channel needs a name');
    $('channel-name').focus();
    return;
  }
  if (tracker) body.tracker_url = tracker;
  state.busy = true;
  try {
    const answer = await api('POST', 'channels', body);
    if (answer.status !== 201 || !answer.data) {
      notice('The channel could not be created', failure(answer));
      return;
    }
    $('channel-form').reset();
    await loadChannels(answer.data.id);
    notice('Channel created');
    $('stream-key').focus();
  } finally {
    state.busy = false;
  }
}

// The streamer's status comes with the preview: while the Go live tab shows
// a channel, the page keeps its preview request open (shown or not).
function previewUrl() {
  state.preview += 1;
  return '/api/stream/' + state.channel.stream_key + '?type=streamer&n=' + state.preview;
}

function startPreview() {
  if (!state.channel || state.watching) return;
  const video = $('preview');
  video.src = previewUrl();
  video.play().catch(() => {});
}

function stopPreview() {
  const video = $('preview');
  if (video.getAttribute('src')) {
    video.removeAttribute('src');
    video.load();
  }
}

// The streamer's figures from the status route (null: none to show). Live
// only while a publication runs: "error" false also holds before the first
// broadcast. The program measures a broadcast's bitrate some seconds after it
// starts and answers 0 until then: no figure before that.
function setLiveStatus(status) {
  const live = !!status && status.live === 'true';
  const element = $('live-status');
  say(element, live ? 'Live' : 'Offline');
  element.classList.toggle('is-live', live);
  show($('live-viewers'), live ? (status.viewers_count || '0') : '0');
  const bitrate = live ? Number(status.bitrate || 0) : 0;
  if (bitrate > 0) show($('live-bitrate'), Math.round(bitrate / 1000) + ' kbit/s');
  else if (live) say($('live-bitrate'), 'Measuring');
  else show($('live-bitrate'), '-');
  state.live = live;
  showPreviewBox();
  showStreamerChatReach();
}

// While the page watches a stream, the program's status route answers for
// that stream, and its preview is off: the broadcast's own figures are not
// known then, and none of the last ones is shown as if it were current.
function setLiveUnknown() {
  const element = $('live-status');
  say(element, 'Not shown while you watch a stream');
  element.classList.remove('is-live');
  show($('live-viewers'), '-');
  show($('live-bitrate'), '-');
  state.live = null;
  showPreviewBox();
  showStreamerChatReach();
}

let offlinePolls = 0;
let previewBroken = false;
async function pollLive() {
  if (!state.channel || $('live').hidden) return;
  if (state.watching) {
    setLiveUnknown();
    return;
  }
  const channel = state.channel;
  const answer = await api('GET', 'stream/' + channel.stream_key + '/status');
  // The answer is the broadcast's only while the page still shows it and
  // watches nothing (a watch started meanwhile makes it the stream's).
  if (channel !== state.channel || state.watching || $('live').hidden) return;
  if (!answer.ok || !answer.data) return;
  const wasLive = state.live === true;
  setLiveStatus(answer.data);
  if (wasLive && !state.live) closePreview();
  // A preview reply that dropped media for a preview that fell behind is said
  // once: ask again once the preview has stopped at its hole.
  if (answer.data.error_code === REPLY_PURGED) previewBroken = true;
  if (previewBroken && !previewPlaying()) {
    previewBroken = false;
    startPreview();
    return;
  }
  // Offline or broken preview: ask again now and then, so a broadcast that
  // starts later is seen.
  if (answer.data.error === 'true') {
    offlinePolls += 1;
    if (offlinePolls % 3 === 0 && !previewPlaying()) startPreview();
  } else {
    offlinePolls = 0;
  }
}

function togglePreview() {
  state.previewShown = !state.previewShown;
  showPreviewBox();
}

// The end of the broadcast closes the preview.
function closePreview() {
  state.previewShown = false;
  showPreviewBox();
}

// The preview shows while the broadcast is live and the person asked for it;
// offline there is nothing to show.
function showPreviewBox() {
  $('preview').hidden = !(state.previewShown && state.live === true);
  say($('preview-toggle'), state.previewShown ? 'Hide preview' : 'Show preview');
}

// The channel's wallet address is stored first: the program announces the
// stored address from the start of each broadcast, and the page says that
// tipping is on or off only once the program has stored it (a write can fail,
// for example while another instance holds the database). A new address then
// goes to a broadcast of this channel that runs now as well (not to another
// channel's). An empty one cannot be taken back from a running broadcast: it
// keeps announcing the old address until it ends.
async function enableTipping(event) {
  event.preventDefault();
  const channel = state.channel;
  if (!channel || state.tipping) return;
  const wallet = $('wallet-address').value.trim();
  state.tipping = true;
  try {
    const stored = await api('PUT', 'channels/' + encodeURIComponent(channel.id), {wallet_address: wallet});
    if (!stored.ok) {
      notice(wallet ? 'Tipping could not be enabled' : 'Tipping could not be disabled', failure(stored));
      return;
    }
    channel.wallet_address = wallet;
    if (!wallet) {
      notice('Tipping disabled: viewers no longer see the address from your next broadcast on');
      return;
    }
    const announced = await api('POST', 'enable-tipping', {wallet_address: wallet, stream_key: channel.stream_key});
    if (!announced.ok) {
      notice('Tipping enabled from your next broadcast on', failure(announced));
      return;
    }
    notice('Tipping enabled');
  } finally {
    state.tipping = false;
  }
}

// ---- watching

function playerUrl(watch) {
  state.preview += 1;
  let url = '/api/stream/' + watch.key + '?n=' + state.preview;
  if (watch.tracker) url += '&tracker_url=' + watch.tracker;
  return url;
}

// `names` ({name, username}, optional): what a watch link told of the channel.
function startWatching(key, tracker, names) {
  if (!KEY_PATTERN.test(key)) {
    notice('Not a stream key or watch link');
    return;
  }
  if (tracker && !TRACKER_PATTERN.test(tracker)) {
    notice('Not a tracker address');
    return;
  }
  stopPreview();
  // `played`: the player has played this stream (its figures mean something).
  // `requestedAt`, `retries`, `retry`: when the player's request was made,
  // how many requests in a row have not played RETRY.playedS seconds, and
  // the timer of a request that waits its pause (requestWatchAgain).
  state.watching = {key, tracker, name: (names && names.name) || '', username: (names && names.username) || '',
    played: false, requestedAt: Date.now(), retries: 0, retry: null};
  state.watchErrors = 0;
  state.watchEnded = false;
  setPendingViewerMessage('');
  setChatReach('viewer', false);
  state.chatNameAsked = false;
  state.lineWaitsForName = false;
  showViewerNameChoice(false);
  readFolderStreamerNames().catch(() => {});
  $('viewer-messages').textContent = '';
  showWatchFigures(null);
  setLiveUnknown();
  $('player').src = playerUrl(state.watching);
  say($('watch-status'), 'Connecting');
  startPlayer();
}

async function stopWatching() {
  const watch = state.watching;
  state.watching = null;
  state.watchEnded = false;
  setPendingViewerMessage('');
  setChatReach('viewer', false);
  showViewerNameChoice(false);
  const player = $('player');
  player.removeAttribute('src');
  player.load();
  showSoundOffer(null);
  say($('watch-status'), 'Not watching');
  showWatchFigures(null);
  if (watch) await api('DELETE', 'stream/' + watch.key);
}

// The viewer count and the streamer's wallet of the stream watched; null:
// none known (no stream, or the count of one that does not play).
function showWatchFigures(viewers, wallet) {
  show($('watch-viewers'), viewers === null ? '-' : viewers);
  show($('watch-wallet'), wallet || '-');
}

// Starts the player on its new source. A browser may refuse playback with
// sound until the person has clicked in the page (Chromium's default
// autoplay policy), as live players know: the stream then plays muted and the
// page offers the sound. When even that is refused, the page says that
// pressing play starts it.
async function startPlayer() {
  const player = $('player');
  const source = player.src;
  // Sound again if only the page had turned it off: a click since may let it.
  if (state.autoMuted) player.muted = false;
  showSoundOffer(null);
  let result = await playerStarted(player, source);
  if (result === 'refused' && !player.muted) {
    player.muted = true;
    state.autoMuted = true;
    result = await playerStarted(player, source);
    if (result === 'started') showSoundOffer('muted');
  }
  if (result === 'refused') {
    showSoundOffer('refused');
    say($('watch-status'), 'Press play to start watching');
  }
}

// 'started', 'refused' (the browser does not let it play) or 'other' (a new
// source replaced this one, or the source failed: the status polls see to it).
async function playerStarted(player, source) {
  try {
    await player.play();
    return player.src === source ? 'started' : 'other';
  } catch (e) {
    return e && e.name === 'NotAllowedError' && player.src === source ? 'refused' : 'other';
  }
}

// The word beside the player when the browser would not play with sound
// ('muted') or at all ('refused'); null: nothing to say.
function showSoundOffer(kind) {
  $('player-sound').hidden = !kind;
  if (kind === 'muted') {
    say($('player-sound-text'), 'Your browser started the stream without sound.');
    say($('player-unmute'), 'Turn sound on');
  } else if (kind === 'refused') {
    say($('player-sound-text'), 'Your browser did not start the stream.');
    say($('player-unmute'), 'Play');
  }
}

// The person's click: it lets the browser play with sound.
function turnSoundOn() {
  const player = $('player');
  state.autoMuted = false;
  player.muted = false;
  showSoundOffer(null);
  if (player.paused && player.getAttribute('src')) player.play().catch(() => {});
}

function submitWatch(event) {
  event.preventDefault();
  const parsed = parseWatchInput($('watch-key').value);
  if (!parsed) {
    notice('Not a stream key or watch link');
    $('watch-key').focus();
    return;
  }
  const tracker = $('watch-tracker').value.trim() || parsed.tracker;
  if (parsed.tracker && !$('watch-tracker').value.trim()) $('watch-tracker').value = parsed.tracker;
  startWatching(parsed.key, tracker, parsed);
}

async function pollWatch() {
  const watch = state.watching;
  if (!watch) return;
  const sentAt = Date.now();
  const answer = await api('GET', 'stream/' + watch.key + '/status');
  if (watch !== state.watching || !answer.ok || !answer.data) return;
  // A player that plays needs no new session, whatever the status says: the
  // tracker's word that the streamer is offline can lag behind its return.
  const player = $('player');
  const stalled = !playerProgressing();
  const offline = answer.data.error_code === STREAMER_OFFLINE;
  if (offline && stalled) showStreamEnded();
  // The count of viewers is the stream's while it plays (or the person paused
  // it); before its first picture and after its end it says nothing true.
  const viewers = watch.played && !state.watchEnded ? (answer.data.viewers_count || '0') : null;
  // The program dropped media its reply had queued for this player, which
  // fell behind: the stream the player holds has a hole it cannot decode
  // past, and the program says so only once. A fresh request starts at the
  // live edge once the player has stopped at that hole (not when the person
  // watching paused it). Not when a new request waits anyway, nor from a
  // poll sent before, or just after, the player's newest request: that
  // answer may be about the reply before it (the end of a reply is said
  // too, and the page has asked again on the reply's end already).
  if (answer.data.error_code === REPLY_PURGED && !watch.retry &&
      sentAt - watch.requestedAt >= RETRY.settleMs) watch.broken = true;
  const pausedByViewer = player.paused && !player.ended && !player.error;
  if (watch.broken && stalled && !pausedByViewer) {
    requestWatchAgain(watch);
    return;
  }
  // Whatever made it stop (the browser's player can stop for good in a reply
  // that goes on), a player that sits still while the stream is live, and
  // not because the person paused it, gets a new request.
  if (!offline && !pausedByViewer && sittingStill(watch, player)) {
    requestWatchAgain(watch);
    return;
  }
  // The program reports a broken viewer session, or the player failed while
  // the stream goes on: a fresh request starts a new one. Not while the
  // streamer is offline: the reply waits for the next broadcast (a reply
  // that carried the last one ends when the next begins).
  const failed = !offline && (answer.data.error === 'true' || !!player.error);
  if (failed && stalled) {
    state.watchErrors += 1;
    if (state.watchErrors >= 3) requestWatchAgain(watch);
  } else {
    state.watchErrors = 0;
  }
  // The wallet is the one the program names now; none when it names none.
  const wallet = await api('GET', 'get-wallet?sender=viewer');
  if (watch !== state.watching) return;
  const address = wallet.ok && wallet.data && typeof wallet.data.wallet_address === 'string' ?
    wallet.data.wallet_address : '';
  showWatchFigures(viewers, address);
}

// The status route's error codes: the tracker says the streamer is offline;
// the reply cannot go on (it dropped queued media because the player did not
// keep up, or it ended because the stream's parameters changed): ask again.
const STREAMER_OFFLINE = '2';
const REPLY_PURGED = '3';

// Asking again for the watched stream, after its reply ended (the stream's
// settings changed, or its broadcast ended and another began) or broke: the
// request waits a pause that doubles with each request in a row that has not
// played RETRY.playedS seconds, from RETRY.firstMs up to RETRY.maxMs, so that
// a streamer who changes settings every second does not keep every viewer
// rejoining the swarm and reconnecting its chat. A player that sits still
// while the stream is live is asked for again after RETRY.stillMs, or after
// RETRY.joinMs while its request has brought nothing to play yet (joining
// the swarm takes that long on a busy machine). A status answer is taken to
// be about the player's newest request from RETRY.settleMs after it on.
const RETRY = {firstMs: 500, maxMs: 8000, playedS: 5, stillMs: 10000, joinMs: 30000, settleMs: 1000};

function requestWatchAgain(watch) {
  state.watchErrors = 0;
  watch.broken = false;
  if (watch.retry) return;
  if (!state.watchEnded) say($('watch-status'), 'Reconnecting');
  const pause = Math.min(RETRY.maxMs, RETRY.firstMs * 2 ** watch.retries);
  watch.retries += 1;
  watch.retry = setTimeout(() => {
    watch.retry = null;
    if (watch !== state.watching) return;
    watch.broken = false;
    watch.requestedAt = Date.now();
    $('player').src = playerUrl(watch);
    startPlayer();
  }, pause);
}

// True when the player's time has not moved for RETRY.stillMs since it last
// moved or since its request (RETRY.joinMs while it holds nothing of it).
function sittingStill(watch, player) {
  const limit = player.readyState >= HTMLMediaElement.HAVE_METADATA ? RETRY.stillMs : RETRY.joinMs;
  return Date.now() - Math.max(lastProgress.at, watch.requestedAt) > limit;
}

// The player's time moved within the last two seconds. The tracker's word
// that the streamer is offline can lag behind a stream that has returned.
let lastProgress = {time: 0, at: 0};
function notePlayerProgress() {
  const time = $('player').currentTime;
  if (time !== lastProgress.time) lastProgress = {time, at: Date.now()};
  // A request that played a while: the next one waits the shortest pause.
  if (state.watching && time >= RETRY.playedS) state.watching.retries = 0;
}
function playerProgressing() {
  return Date.now() - lastProgress.at < 2000;
}

// Until the player plays again: the player has run dry and would only say
// "Buffering".
function showStreamEnded() {
  state.watchEnded = true;
  say($('watch-status'), 'The stream has ended. Waiting for it to return');
}

async function followWatched() {
  const parsed = state.watching || parseWatchInput($('watch-key').value);
  if (!parsed) {
    notice('Not a stream key or watch link');
    return;
  }
  const tracker = parsed.tracker || $('watch-tracker').value.trim();
  const follow = {stream_key: parsed.key, tracker_url: tracker};
  // The names where a watch link gave them; the program keeps one follow per
  // channel and fills names in when a later follow brings them.
  if (parsed.name) follow.name = parsed.name;
  if (parsed.username) follow.username = parsed.username;
  const answer = await api('POST', 'follows', follow);
  if (answer.status === 200) {
    notice('You already follow this channel');
    return;
  }
  if (answer.status !== 201) {
    notice('Could not follow this channel', failure(answer));
    return;
  }
  notice('Channel followed');
}

// ---- follows

// One entry per channel (stream key and tracker): a database written before
// the program kept one follow per channel may hold the same one twice; the
// entry shows the names any of its rows knows, and unfollowing removes all.
function followEntries(follows) {
  const entries = new Map();
  for (const follow of follows) {
    const key = String(follow.stream_key || '').toLowerCase();
    if (!key) continue;
    const id = key + ' ' + (follow.tracker_url || '');
    const entry = entries.get(id) ||
        {stream_key: key, tracker_url: follow.tracker_url || '', name: '', username: '', ids: []};
    entry.name = entry.name || follow.name || '';
    entry.username = entry.username || follow.username || '';
    entry.ids.push(follow.id);
    entries.set(id, entry);
  }
  return [...entries.values()];
}

async function loadFollows() {
  const follows = followEntries(rows(await api('GET', 'follows')));
  const list = $('follow-list');
  list.textContent = '';
  $('no-follows').hidden = follows.length > 0;
  for (const follow of follows) {
    const item = document.createElement('li');
    const label = document.createElement('span');
    const title = document.createElement('strong');
    title.className = 'follow-name';
    title.textContent = follow.name || follow.username || follow.stream_key.slice(0, 16) + '…';
    label.append(title);
    if (follow.name && follow.username) {
      const by = document.createElement('span');
      by.className = 'follow-streamer';
      by.textContent = follow.username;
      label.append(' ', by);
    }
    if (follow.tracker_url) label.append(' (' + follow.tracker_url + ')');
    label.title = follow.stream_key;
    const watch = document.createElement('button');
    say(watch, 'Watch');
    watch.addEventListener('click', () => {
      $('watch-key').value = follow.stream_key;
      $('watch-tracker').value = follow.tracker_url;
      showTab('watch', true);
      startWatching(follow.stream_key, follow.tracker_url, follow);
    });
    const remove = document.createElement('button');
    say(remove, 'Unfollow');
    remove.addEventListener('click', async () => {
      for (const id of follow.ids) await api('DELETE', 'follows/' + encodeURIComponent(id));
      loadFollows();
    });
    item.append(label, watch, remove);
    list.append(item);
  }
}

// ---- chat, in both roles

// The name this instance's own lines go with. The default instance takes
// the settings' name in chat; a named instance ("-cn") shares the settings
// (and the channels) with the others in its folder, so its name in chat is
// its own one, kept in the page's store (below). Either falls back on the
// channel's user name.
function chatName() {
  const own = state.instance ? state.ownChatName : state.settings.viewer_name;
  return own || (state.channel && state.channel.username) || '';
}

// Instances of the program that share a data folder share its settings and
// channels, and so the name in chat they would take from there. A named
// instance beside the streamer's watches with the streamer's names, which
// the streamer's chat takes no lines under; so each instance can keep a name
// of its own for the chats it watches, in the page's store under its own
// chat identity.
function ownChatNamePath() {
  return 'store/chat-name/' + encodeURIComponent(state.appId);
}

async function loadOwnChatName() {
  state.ownChatName = '';
  if (state.appId) {
    try {
      const answer = await fetch('/api/' + ownChatNamePath(), {cache: 'no-store'});
      if (answer.ok) state.ownChatName = (await answer.text()).trim();
    } catch (e) {
      // Not kept: the page asks again when it needs a name.
    }
  }
  showOwnChatName();
}

// This instance's own name, in the chat's name field and, for a named
// instance, in Settings (its "Your name in chat").
function showOwnChatName() {
  $('viewer-chat-name').value = state.ownChatName;
  if (state.instance) $('viewer-name').value = state.ownChatName;
}

async function keepOwnChatName(name) {
  if (!state.appId) return false;
  try {
    const answer = await fetch('/api/' + ownChatNamePath(), {method: 'PUT',
      headers: {Authorization: 'Bearer ' + state.token, 'Content-Type': 'text/plain; charset=utf-8'}, body: name});
    return answer.ok;
  } catch (e) {
    return false;
  }
}

// A name as a reader compares it: compatibility forms, invisible characters
// dropped, blanks of any kind as one, case ignored. (The streamer's program
// compares more thoroughly, look-alike letters too.)
function foldName(name) {
  return name.normalize('NFKC').replace(/[\u00ad\u200b-\u200f\u2060\ufeff]/g, '').replace(/\s+/g, ' ').trim()
      .toLowerCase();
}

// The names the watched streamer's chat takes no lines under, as far as the
// page knows them: the user name the watch link told, and, when the channel
// is one of this data folder's own (this instance shares the streamer's
// database), the names the streamer's program keeps for itself: the
// channel's user name and the settings' name in chat. Those are read when
// watching starts and again before each line goes, since another instance
// may change them meanwhile.
async function readFolderStreamerNames() {
  const watch = state.watching;
  if (!watch) return;
  const channels = rows(await api('GET', 'channels'));
  const own = channels.find((channel) => channel.stream_key === watch.key);
  const names = [];
  if (own) {
    const settings = await api('GET', 'settings');
    names.push(own.username || '', (settings.ok && settings.data && settings.data.viewer_name) || '');
  }
  if (state.watching === watch) watch.folderNames = names;
}

function isStreamerName(name) {
  const watch = state.watching;
  const folded = foldName(name);
  if (!watch || !folded) return false;
  return [watch.username, ...(watch.folderNames || [])].some((each) => each && foldName(each) === folded);
}

// The name a viewer's line goes with: this instance's own name, else the
// one the page's own lines go with (the settings' name in chat, else the
// channel's user name); null when that is one the watched streamer's chat
// refuses (the page asks for another).
function viewerChatName() {
  const name = state.ownChatName || chatName();
  return isStreamerName(name) ? null : name;
}

// The choice of a name of its own shows while the page watches, once the
// page has one or asked for one; the line beside it while it says something
// (`said`).
function showViewerNameChoice(said) {
  $('viewer-name-form').hidden = !state.watching || !(state.ownChatName || state.chatNameAsked);
  $('viewer-name-state').hidden = !said || !state.watching;
}

function askViewerName() {
  state.chatNameAsked = true;
  state.lineWaitsForName = true;
  $('viewer-chat-name').value = state.ownChatName;
  say($('viewer-name-state'), 'Your name in chat is the streamer\'s own here, and the streamer\'s chat takes no lines under it. Choose a name for this chat: your message is sent under it.');
  showViewerNameChoice(true);
  $('viewer-chat-name').focus();
}

async function chooseViewerName(event) {
  event.preventDefault();
  const input = $('viewer-chat-name');
  const name = input.value.trim();
  if (!name) {
    say($('viewer-name-state'), 'Choose a name for this chat.');
    showViewerNameChoice(true);
    input.focus();
    return;
  }
  if (isStreamerName(name)) {
    say($('viewer-name-state'), 'The streamer\'s chat takes no lines under the streamer\'s own name. Choose another name.');
    showViewerNameChoice(true);
    input.focus();
    return;
  }
  state.ownChatName = name;
  showOwnChatName();
  showViewerNameChoice(false);
  if (!await keepOwnChatName(name)) notice('Your name could not be kept for the next start');
  // The line that waited for a name goes now.
  if (state.lineWaitsForName) {
    state.lineWaitsForName = false;
    await sendLine('viewer', $('viewer-chat-text'), $('viewer-messages'));
  }
}

// Each name stands isolated from the text beside it (<bdi>): whatever
// direction its letters or controls take, it cannot reorder the message
// beside it, nor the message it.
function showMessages(list, messages) {
  for (const message of messages) {
    const item = document.createElement('li');
    const who = document.createElement('bdi');
    who.className = 'who';
    who.textContent = message.username || (message.app_id || '?').slice(0, 8);
    const text = document.createElement('bdi');
    text.className = 'text';
    text.textContent = message.message;
    if (message.visible === 'false') item.className = 'hidden-message';
    item.append(who, text);
    list.append(item);
  }
  while (list.children.length > 500) list.firstElementChild.remove();
  if (messages.length) list.scrollTop = list.scrollHeight;
}

async function pollChat(sender, list) {
  const answer = await api('GET', 'messages?sender=' + sender);
  if (!answer.ok || !answer.data) return;
  const messages = Array.isArray(answer.data.data) ? answer.data.data : [];
  showMessages(list, messages);
  if (sender === 'streamer') state.chatServerOn = answer.data.enabled === undefined ? null : answer.data.enabled === 'true';
  if (sender === 'viewer' && !state.watching) return;
  setChatReach(sender, answer.data.connected === 'true');
  if (sender === 'viewer') checkLinesBack(messages);
  if (sender === 'viewer' && state.chatReach.viewer) await sendPendingViewerMessage();
}

// A viewer's own lines come back inside the stream once the streamer's chat
// has relayed them. The chat server cannot answer a line it does not take
// (the connection carries lines one way), so a line that has not come back
// after LINE_BACK_MS of a playing stream, with the chat connected all the
// while, was most likely not taken (or lost with a part of the stream the
// player skipped): the page says so, puts it back in the field and offers
// a name of its own to send it under, rather than let it pass as sent. The
// lines awaited belong to the stream watched.
const LINE_BACK_MS = 30000;

function awaitLineBack(text) {
  const watch = state.watching;
  if (watch) watch.linesAwaited = (watch.linesAwaited || []).concat([{text, since: Date.now()}]).slice(-20);
}

function checkLinesBack(messages) {
  const watch = state.watching;
  if (!watch || !watch.linesAwaited || !watch.linesAwaited.length) return;
  const back = new Set(messages.filter((message) => message.app_id === state.appId).map((message) => message.message));
  watch.linesAwaited = watch.linesAwaited.filter((line) => !back.has(line.text));
  const now = Date.now();
  // The wait counts only while the stream plays and the chat is connected.
  if (!playerProgressing() || !state.chatReach.viewer) {
    for (const line of watch.linesAwaited) line.since = now;
    return;
  }
  const lost = watch.linesAwaited.find((line) => now - line.since >= LINE_BACK_MS);
  if (!lost) return;
  watch.linesAwaited = watch.linesAwaited.filter((line) => line !== lost);
  const input = $('viewer-chat-text');
  if (!input.value.trim()) input.value = lost.text;
  state.chatNameAsked = true;
  state.lineWaitsForName = input.value.trim() === lost.text;
  $('viewer-chat-name').value = state.ownChatName;
  say($('viewer-name-state'), 'The stream did not bring your message back: the streamer\'s chat may not have taken it. It takes no lines under the streamer\'s own names: choose a name for this chat, and your message is sent again under it.');
  showViewerNameChoice(true);
}

// Whether messages reach the other side now, as the page shows it. A viewer's
// messages go to the streamer's chat server: off (the program's default) or
// not yet connected, they would go nowhere. The streamer's own messages go
// out in the stream; viewers' messages reach the streamer only while the chat
// server is on.
function setChatReach(sender, connected) {
  state.chatReach[sender] = connected;
  if (sender === 'streamer') {
    showStreamerChatReach();
    return;
  }
  const hint = $('viewer-chat-state');
  hint.hidden = connected;
  if (!connected) say(hint, 'Messages cannot reach the streamer now: the streamer\'s chat is off or not connected yet.');
}

// The streamer's chat server, when it is switched on, runs only while a
// broadcast does, and reaches viewers only while it listens on a port:
// offline the page says that it runs once live, live without a port it
// warns (and nothing while it does not know, as while it watches a stream).
function showStreamerChatReach() {
  const connected = state.chatReach.streamer;
  if (connected === null) return;
  const hint = $('streamer-chat-state');
  const off = state.chatServerOn === false || (state.chatServerOn === null && !connected);
  hint.hidden = !off && (connected || state.live === null);
  if (off) say(hint, 'Viewers\' messages cannot reach you: the chat server is off (start the program with -enablechatserver).');
  else if (connected) return;
  else if (state.live === false) say(hint, 'The chat server runs only while you are live: viewers\' messages reach you once your broadcast has started.');
  else if (state.live === true) say(hint, 'Viewers\' messages cannot reach you: the chat server found no free port to listen on (31600 and the 99 ports after it are taken).');
}

// A viewer's message typed while the streamer's chat could not be reached
// stays in the input, and the page says beside it what it waits for, until
// it goes (once the chat can be reached) or the text is changed.
function setPendingViewerMessage(text) {
  state.pendingViewerMessage = text;
  const line = $('viewer-chat-pending');
  line.hidden = !text;
  if (text) say(line, 'Your message waits until the streamer\'s chat can be reached. It is sent once the chat connects, unless you change it.');
}

async function sendPendingViewerMessage() {
  const input = $('viewer-chat-text');
  const text = state.pendingViewerMessage;
  // One post at a time, so that a second poll round cannot send it again.
  if (!text || state.sendingPending) return;
  if (input.value.trim() !== text) {
    setPendingViewerMessage('');
    return;
  }
  state.sendingPending = true;
  let sent = false;
  try {
    sent = await postChat('viewer', input, $('viewer-messages'), text);
  } finally {
    state.sendingPending = false;
    // The line waits on until the program took it (a post that failed, or
    // got no answer, is tried again at the next round), unless it was
    // changed meanwhile or waits for a name now.
    if ((sent || state.lineWaitsForName) && state.pendingViewerMessage === text) setPendingViewerMessage('');
  }
  // Said only once the program answered 201.
  if (sent) notice('Your message was sent');
}

async function sendChat(event, sender, input, list) {
  event.preventDefault();
  await sendLine(sender, input, list);
}

async function sendLine(sender, input, list) {
  const text = input.value.trim();
  if (!text) return;
  if (sender === 'viewer' && viewerChatName() === null) {
    askViewerName();
    return;
  }
  if (sender === 'viewer' && !state.chatReach.viewer) {
    setPendingViewerMessage(text);
    notice('Your message waits until the streamer\'s chat can be reached');
    return;
  }
  await postChat(sender, input, list, text);
}

// True once the program took the message.
async function postChat(sender, input, list, text) {
  if (sender === 'viewer') await readFolderStreamerNames();
  const username = sender === 'viewer' ? viewerChatName() : chatName();
  if (username === null) {
    askViewerName();
    return false;
  }
  const message = {message: text, username, app_id: state.appId};
  const answer = await api('POST', 'messages?sender=' + sender, message);
  if (answer.status !== 201) {
    notice('The message could not be sent', failure(answer));
    return false;
  }
  if (input.value.trim() === text) input.value = '';
  // The streamer's own messages go out in the stream; show them here too.
  if (sender === 'streamer') showMessages(list, [{...message, visible: 'true'}]);
  else awaitLineBack(text);
  return true;
}

// ---- settings

// The language choice offers English and each language whose file the page
// has (the program accepts more locales than there are translations).
async function offerLanguages() {
  const checks = [...$('locale').options].filter((option) => option.value !== 'en').map(async (option) => {
    let found = false;
    try {
      found = (await fetch('lang/' + encodeURIComponent(option.value) + '.lang', {cache: 'no-store'})).ok;
    } catch (e) {
      found = false;
    }
    if (!found) option.remove();
  });
  await Promise.all(checks);
}

function applySettings() {
  document.body.classList.toggle('dark', state.settings.darkmode === 'true');
  $('darkmode').checked = state.settings.darkmode === 'true';
  const locale = state.settings.locale || 'en';
  $('locale').value = [...$('locale').options].some((option) => option.value === locale) ? locale : 'en';
  // A named instance's "Your name in chat" is its own (chatName).
  $('viewer-name').value = state.instance ? state.ownChatName : state.settings.viewer_name || '';
}

async function loadSettings() {
  const answer = await api('GET', 'settings');
  state.settings = answer.ok && answer.data ? answer.data : {};
  applySettings();
  await loadLanguage(state.settings.locale);
}

async function saveSettings(event) {
  event.preventDefault();
  const name = $('viewer-name').value.trim();
  const body = {locale: $('locale').value, darkmode: $('darkmode').checked ? 'true' : 'false'};
  // The shared settings' name is the default instance's; a named instance
  // keeps its own.
  if (!state.instance) body.viewer_name = name;
  const answer = await api('PUT', 'settings', body);
  if (!answer.ok || !answer.data) {
    notice('The settings could not be saved', failure(answer));
    return;
  }
  state.settings = answer.data;
  if (state.instance) {
    if (!await keepOwnChatName(name)) {
      applySettings();
      notice('Your name in chat could not be saved');
      return;
    }
    state.ownChatName = name;
    showOwnChatName();
  }
  applySettings();
  await loadLanguage(state.settings.locale);
  notice('Settings saved');
}

// ---- messages from the program's window

function openOutside(url) {
  if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage({event: 'open', target: url});
  else window.open(url, '_blank', 'noopener');
}

function onProgramMessage(event) {
  const data = event.data;
  if (!data || typeof data !== 'object') return;
  if (data.exitClient === true) {
    state.watching = null;
    return;
  }
  if (typeof data.stream_key === 'string' && data.stream_key) {
    const key = data.stream_key.toLowerCase();
    const tracker = data.tracker_ip || data.tracker_url || $('watch-tracker').value.trim();
    $('watch-key').value = key;
    $('watch-tracker').value = tracker;
    showTab('watch', false);
    // The link's names of the channel ("dn", "un"), percent-encoded as in the link.
    startWatching(key, tracker, {name: linkName(data.dn), username: linkName(data.un)});
  }
}

// ---- a page without the program's window (the browser's page while the
// program runs in the background): the program keeps the texts for the page
// (watch links handed over) until the page asks for them.

async function fetchProgramMessages() {
  if (window.chrome && window.chrome.webview) return;
  const answer = await api('GET', 'context');
  if (!answer.ok || !answer.data || !Array.isArray(answer.data.data)) return;
  for (const data of answer.data.data) onProgramMessage({data});
}

// ---- the end of a broadcast: the program ends the preview's reply, and the
// page shows that the broadcast is over instead of a frozen picture.

function bindPreviewEnd() {
  const video = $('preview');
  const ended = async () => {
    if (!video.getAttribute('src') || !state.channel) return;
    stopPreview();
    const answer = await api('GET', 'stream/' + state.channel.stream_key + '/status');
    // "error_code" 2: no broadcast is live any more. A new preview request
    // then waits for the next one. 3: the reply dropped media the preview
    // had fallen behind on (said once, perhaps to this very request): ask
    // again now. A preview that broke for another reason is asked for again
    // by the status polls.
    if (answer.ok && answer.data && answer.data.error_code === REPLY_PURGED) {
      startPreview();
      return;
    }
    if (answer.ok && answer.data && answer.data.error_code === STREAMER_OFFLINE) {
      setLiveStatus(null);
      closePreview();
      notice('The broadcast has ended');
      startPreview();
    }
  };
  video.addEventListener('ended', () => ended().catch(() => {}));
  video.addEventListener('error', () => ended().catch(() => {}));
}

// True while the preview plays: it is not asked for again then, so that the
// end of its reply is seen.
function previewPlaying() {
  const video = $('preview');
  return !!video.getAttribute('src') && !video.paused && !video.ended && video.readyState > 2;
}

// ---- start

function bindForms() {
  $('channel-form').addEventListener('submit', createChannel);
  $('channel-select').addEventListener('change', (event) => {
    showChannel(state.channels.find((c) => c.id === event.target.value) || null);
  });
  $('preview-toggle').addEventListener('click', togglePreview);
  $('tipping-form').addEventListener('submit', enableTipping);
  $('watch-form').addEventListener('submit', submitWatch);
  $('watch-stop').addEventListener('click', stopWatching);
  $('watch-follow').addEventListener('click', followWatched);
  $('streamer-chat-form').addEventListener('submit',
      (e) => sendChat(e, 'streamer', $('streamer-chat-text'), $('streamer-messages')));
  $('viewer-chat-form').addEventListener('submit',
      (e) => sendChat(e, 'viewer', $('viewer-chat-text'), $('viewer-messages')));
  $('viewer-name-form').addEventListener('submit', chooseViewerName);
  $('viewer-chat-text').addEventListener('input', () => {
    const pending = state.pendingViewerMessage;
    if (pending && $('viewer-chat-text').value.trim() !== pending) setPendingViewerMessage('');
  });
  $('player-unmute').addEventListener('click', turnSoundOn);
  $('settings-form').addEventListener('submit', saveSettings);
  for (const button of document.querySelectorAll('[data-copy]')) {
    button.addEventListener('click', async () => {
      const field = $(button.dataset.copy);
      field.select();
      try {
        await navigator.clipboard.writeText(field.value);
      } catch (e) {
        document.execCommand('copy');
      }
      notice('Copied');
    });
  }
  for (const link of document.querySelectorAll('a[data-open]')) {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openOutside(link.href);
    });
  }
  const player = $('player');
  player.addEventListener('playing', () => {
    state.watchEnded = false;
    if (state.watching) state.watching.played = true;
    if (!player.muted) showSoundOffer(null);
    else if (state.autoMuted) showSoundOffer('muted');
    say($('watch-status'), 'Watching');
  });
  // Sound turned on in the player's own controls.
  player.addEventListener('volumechange', () => {
    if (player.muted) return;
    state.autoMuted = false;
    showSoundOffer(null);
  });
  player.addEventListener('timeupdate', notePlayerProgress);
  // The program ends a reply where the stream's parameters change (another
  // picture size or encoder) or its broadcast ends and another begins: one
  // reply holds one stream. The next request starts with the new one. A
  // reply the player cannot go on with (Chromium may report the end of a
  // reply it had waited at as a read error) is asked for again the same way.
  for (const type of ['ended', 'error']) {
    player.addEventListener(type, () => {
      if (state.watching && player.getAttribute('src')) requestWatchAgain(state.watching);
    });
  }
  player.addEventListener('waiting', () => { if (state.watching && !state.watchEnded) say($('watch-status'), 'Buffering'); });
}

async function start() {
  bindTabs();
  bindForms();
  // Both players show live streams (live-edge.js).
  keepLiveEdge($('player'));
  keepLiveEdge($('preview'));
  bindPreviewEnd();
  if (window.chrome && window.chrome.webview) window.chrome.webview.addEventListener('message', onProgramMessage);
  const info = await api('GET', 'token');
  state.token = info.data ? info.data.token : '';
  state.appId = info.data ? info.data.app_id : '';
  state.instance = info.data && typeof info.data.instance === 'string' ? info.data.instance : '';
  setChatReach('viewer', false);
  await offerLanguages();
  await loadSettings();
  await loadOwnChatName();
  await loadChannels();
  showTab('live', false);
  document.body.dataset.ready = 'true';
  await fetchProgramMessages().catch(() => {});
  setInterval(async () => {
    try {
      await fetchProgramMessages();
      await pollLive();
      await pollWatch();
      if (state.channel) await pollChat('streamer', $('streamer-messages'));
      if (state.watching) await pollChat('viewer', $('viewer-messages'));
    } catch (e) {
      // The program is gone or busy (api() counts it and says so); the next
      // round tries again.
    }
  }, POLL_MS);
}

start().catch((e) => notice('The program does not answer', String(e)));
