// The page of the program: go live, watch, chat, follow, settings. It talks
// to the program only through the REST API under /api/, the web messages of
// the program's window (window.chrome.webview) and the MP4 stream it plays.
'use strict';

const RTMP_ADDRESS = 'rtmp://127.0.0.1:1935/app';
const POLL_MS = 1500;

const state = {
  token: '',
  appId: '',
  settings: {},
  texts: {},
  channels: [],
  channel: null,
  preview: 0,
  watching: null,
  watchErrors: 0,
  busy: false,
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
  element.textContent = t(english);
}

function applyTexts() {
  for (const element of document.querySelectorAll('[data-i18n]')) element.textContent = t(element.dataset.i18n);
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
  const answer = await fetch('/api/' + path, init);
  const text = await answer.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (e) {
    data = null;
  }
  return {status: answer.status, ok: answer.ok, data};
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
  return {key: link[2].toLowerCase(), tracker: tracker ? tracker[1] : ''};
}

function watchLink(key, tracker) {
  return 'magnet:?xt=urn:nuvrel:' + key + (tracker ? '&tr=' + tracker : '');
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
  if (name === 'live') startPreview();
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
  $('watch-link').value = watchLink(channel.stream_key, TRACKER_PATTERN.test(channel.tracker_url || '') ? channel.tracker_url : '');
  $('wallet-address').value = channel.wallet_address || '';
  setLiveStatus(null);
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

function setLiveStatus(status) {
  const live = !!status && status.error === 'false';
  const element = $('live-status');
  say(element, live ? 'Live' : 'Offline');
  element.classList.toggle('is-live', live);
  $('live-viewers').textContent = live ? (status.viewers_count || '0') : '0';
  const kbits = live ? Math.round(Number(status.bitrate || 0) / 1000) : 0;
  $('live-bitrate').textContent = kbits + ' kbit/s';
}

let offlinePolls = 0;
async function pollLive() {
  if (!state.channel || $('live').hidden || state.watching) return;
  const answer = await api('GET', 'stream/' + state.channel.stream_key + '/status');
  if (!answer.ok || !answer.data) return;
  setLiveStatus(answer.data);
  // Offline or broken preview: ask again now and then, so a broadcast that
  // starts later is seen.
  if (answer.data.error === 'true') {
    offlinePolls += 1;
    if (offlinePolls % 3 === 0) startPreview();
  } else {
    offlinePolls = 0;
  }
}

function togglePreview() {
  const video = $('preview');
  video.hidden = !video.hidden;
  say($('preview-toggle'), video.hidden ? 'Show preview' : 'Hide preview');
}

async function enableTipping(event) {
  event.preventDefault();
  if (!state.channel) return;
  const wallet = $('wallet-address').value.trim();
  const answer = await api('POST', 'enable-tipping', {wallet_address: wallet});
  if (!answer.ok) {
    notice('Tipping could not be enabled', failure(answer));
    return;
  }
  await api('PUT', 'channels/' + state.channel.id, {wallet_address: wallet});
  state.channel.wallet_address = wallet;
  notice(wallet ? 'Tipping enabled' : 'Tipping disabled');
}

// ---- watching

function playerUrl(watch) {
  state.preview += 1;
  let url = '/api/stream/' + watch.key + '?n=' + state.preview;
  if (watch.tracker) url += '&tracker_url=' + watch.tracker;
  return url;
}

function startWatching(key, tracker) {
  if (!KEY_PATTERN.test(key)) {
    notice('Not a stream key or watch link');
    return;
  }
  if (tracker && !TRACKER_PATTERN.test(tracker)) {
    notice('Not a tracker address');
    return;
  }
  stopPreview();
  state.watching = {key, tracker};
  state.watchErrors = 0;
  $('viewer-messages').textContent = '';
  const player = $('player');
  player.src = playerUrl(state.watching);
  player.play().catch(() => {});
  say($('watch-status'), 'Connecting');
}

async function stopWatching() {
  const watch = state.watching;
  state.watching = null;
  const player = $('player');
  player.removeAttribute('src');
  player.load();
  say($('watch-status'), 'Not watching');
  $('watch-viewers').textContent = '0';
  if (watch) await api('DELETE', 'stream/' + watch.key);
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
  startWatching(parsed.key, tracker);
}

async function pollWatch() {
  const watch = state.watching;
  if (!watch) return;
  const answer = await api('GET', 'stream/' + watch.key + '/status');
  if (watch !== state.watching || !answer.ok || !answer.data) return;
  $('watch-viewers').textContent = answer.data.viewers_count || '0';
  if (answer.data.error === 'true') {
    state.watchErrors += 1;
    // The program reports a broken viewer session; a fresh request starts a new one.
    if (state.watchErrors >= 3) {
      state.watchErrors = 0;
      say($('watch-status'), 'Reconnecting');
      $('player').src = playerUrl(watch);
      $('player').play().catch(() => {});
    }
  } else {
    state.watchErrors = 0;
  }
  const wallet = await api('GET', 'get-wallet?sender=viewer');
  if (wallet.ok && wallet.data && wallet.data.wallet_address) $('watch-wallet').textContent = wallet.data.wallet_address;
}

async function followWatched() {
  const parsed = state.watching || parseWatchInput($('watch-key').value);
  if (!parsed) {
    notice('Not a stream key or watch link');
    return;
  }
  const tracker = parsed.tracker || $('watch-tracker').value.trim();
  const answer = await api('POST', 'follows', {stream_key: parsed.key, tracker_url: tracker});
  if (answer.status !== 201) {
    notice('Could not follow this channel', failure(answer));
    return;
  }
  notice('Channel followed');
}

// ---- follows

async function loadFollows() {
  const follows = rows(await api('GET', 'follows'));
  const list = $('follow-list');
  list.textContent = '';
  $('no-follows').hidden = follows.length > 0;
  for (const follow of follows) {
    const item = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = (follow.name || follow.username || follow.stream_key.slice(0, 16) + '…') +
        (follow.tracker_url ? ' (' + follow.tracker_url + ')' : '');
    const watch = document.createElement('button');
    say(watch, 'Watch');
    watch.addEventListener('click', () => {
      $('watch-key').value = follow.stream_key;
      $('watch-tracker').value = follow.tracker_url || '';
      showTab('watch', true);
      startWatching(follow.stream_key, follow.tracker_url || '');
    });
    const remove = document.createElement('button');
    say(remove, 'Unfollow');
    remove.addEventListener('click', async () => {
      await api('DELETE', 'follows/' + encodeURIComponent(follow.id));
      loadFollows();
    });
    item.append(label, watch, remove);
    list.append(item);
  }
}

// ---- chat, in both roles

function chatName() {
  return state.settings.viewer_name || (state.channel && state.channel.username) || '';
}

function showMessages(list, messages) {
  for (const message of messages) {
    const item = document.createElement('li');
    const who = document.createElement('span');
    who.className = 'who';
    who.textContent = message.username || (message.app_id || '?').slice(0, 8);
    const text = document.createElement('span');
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
  if (answer.ok && answer.data && Array.isArray(answer.data.data)) showMessages(list, answer.data.data);
}

async function sendChat(event, sender, input, list) {
  event.preventDefault();
  const text = input.value.trim();
  if (!text) return;
  const message = {message: text, username: chatName(), app_id: state.appId};
  const answer = await api('POST', 'messages?sender=' + sender, message);
  if (answer.status !== 201) {
    notice('The message could not be sent', failure(answer));
    return;
  }
  input.value = '';
  // The streamer's own messages go out in the stream; show them here too.
  if (sender === 'streamer') showMessages(list, [{...message, visible: 'true'}]);
}

// ---- settings

function applySettings() {
  document.body.classList.toggle('dark', state.settings.darkmode === 'true');
  $('darkmode').checked = state.settings.darkmode === 'true';
  $('locale').value = state.settings.locale || 'en';
  $('viewer-name').value = state.settings.viewer_name || '';
}

async function loadSettings() {
  const answer = await api('GET', 'settings');
  state.settings = answer.ok && answer.data ? answer.data : {};
  applySettings();
  await loadLanguage(state.settings.locale);
}

async function saveSettings(event) {
  event.preventDefault();
  const body = {viewer_name: $('viewer-name').value.trim(), locale: $('locale').value,
    darkmode: $('darkmode').checked ? 'true' : 'false'};
  const answer = await api('PUT', 'settings', body);
  if (!answer.ok || !answer.data) {
    notice('The settings could not be saved', failure(answer));
    return;
  }
  state.settings = answer.data;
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
    startWatching(key, tracker);
  }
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
  player.addEventListener('playing', () => say($('watch-status'), 'Watching'));
  player.addEventListener('waiting', () => { if (state.watching) say($('watch-status'), 'Buffering'); });
}

async function start() {
  bindTabs();
  bindForms();
  // Both players show live streams (live-edge.js).
  keepLiveEdge($('player'));
  keepLiveEdge($('preview'));
  if (window.chrome && window.chrome.webview) window.chrome.webview.addEventListener('message', onProgramMessage);
  const info = await api('GET', 'token');
  state.token = info.data ? info.data.token : '';
  state.appId = info.data ? info.data.app_id : '';
  await loadSettings();
  await loadChannels();
  showTab('live', false);
  document.body.dataset.ready = 'true';
  setInterval(async () => {
    try {
      await pollLive();
      await pollWatch();
      if (state.channel) await pollChat('streamer', $('streamer-messages'));
      if (state.watching) await pollChat('viewer', $('viewer-messages'));
    } catch (e) {
      // The program is gone or busy; the next round tries again.
    }
  }, POLL_MS);
}

start().catch((e) => notice('The program does not answer', String(e)));
