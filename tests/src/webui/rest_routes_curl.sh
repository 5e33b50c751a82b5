#!/bin/bash
# Walks the settings, analytics, channel, follow, message, chat-server and
# tipping routes with curl against a running server:
#   rest_routes_curl.sh PORT TOKEN WORKDIR DATABASE
# The server's streamer end has chat enabled and three queued viewer
# messages ("m1".."m3" from app "v1"); there is no viewer session. Prints one
# line per failed check and exits 1 when any failed. Times and stream keys
# in answers are compared as TIME, SQLTIME and KEY.
set -u
port=$1
token=$2
work=$3
db=$4
base="http://127.0.0.1:$port/api"
auth="Authorization: Bearer $token"
json_order="Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length"
empty_order="Server,Accept-Version,Api-Port,Vary,Connection,Content-Length"
failures=0

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# A pretty JSON object of text members: obj k1 v1 k2 v2 ...
obj() {
  if [ $# = 0 ]; then printf '{\n}\n'; return; fi
  printf '{\n'
  while [ $# -gt 0 ]; do
    printf '    "%s": "%s"' "$1" "$2"
    shift 2
    if [ $# -gt 0 ]; then printf ',\n'; else printf '\n'; fi
  done
  printf '}\n'
}

# check NAME STATUS EXPECTED-BODY-FILE|- ORDER CURL-ARGS...
check() {
  local name=$1 want=$2 body=$3 order=$4
  shift 4
  local code
  code=$(curl -s -o "$work/body" -D "$work/head" -w '%{http_code}' "$@")
  [ "$code" = "$want" ] || fail "$name: status $code, expected $want"
  sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/TIME/g' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/SQLTIME/g' \
    -e 's/[0-9a-f]{64}/KEY/g' "$work/body" >"$work/normal"
  if [ "$body" != "-" ] && ! cmp -s "$work/normal" "$body"; then
    fail "$name: body '$(cat "$work/body")', expected '$(cat "$body")'"
  fi
  local names
  names=$(tail -n +2 "$work/head" | tr -d '\r' | sed '/^$/d' | cut -d: -f1 | paste -sd, -)
  [ "$order" = "-" ] || [ "$names" = "$order" ] || fail "$name: headers $names, expected $order"
}

# expect JSON: the expected body in $work/expected, ending in one newline
# (an empty JSON text stands for an empty body). expect_raw TEXT: exactly TEXT.
expect() {
  if [ -z "$1" ]; then : >"$work/expected"; else printf '%s\n' "${1%$'\n'}" >"$work/expected"; fi
  echo "$work/expected"
}
expect_raw() { printf '%s' "$1" >"$work/expected"; echo "$work/expected"; }

# --- settings and analytics
check settings_read 200 "$(expect "$(obj created SQLTIME darkmode false id 1 locale "" updated "" viewer_name "")")" \
  "$json_order" "$base/settings"
check settings_update 200 \
  "$(expect "$(obj darkmode true locale de viewer_name Ann id 1 updated TIME created SQLTIME)")" "$json_order" \
  -X PUT -H "$auth" --data-binary '{"darkmode":1,"locale":"de","viewer_name":"Ann","id":"5"}' "$base/settings"
check settings_bad_locale 400 "$(expect "$(obj locale EN)")" "$json_order" \
  -X PUT -H "$auth" --data-binary '{"locale":"EN"}' "$base/settings"
check settings_bad_darkmode 400 "$(expect "$(obj darkmode yes)")" "$json_order" \
  -X PUT -H "$auth" --data-binary '{"darkmode":"yes"}' "$base/settings"
check settings_not_json 400 - "$json_order" -X PUT -H "$auth" --data-binary 'nope' "$base/settings"
check settings_no_token 401 - - -X PUT --data-binary '{}' "$base/settings"
check analytics 200 "$(expect "")" "$empty_order" -X PUT -H "$auth" \
  --data-binary '{"streamer_bitrate":"2500kbit"}' "$base/analytics"
check analytics_invalid 400 "$(expect "$(obj message "invalid stoi argument")")" "$json_order" -X PUT -H "$auth" \
  --data-binary '{"streamer_bitrate":"fast"}' "$base/analytics"
check analytics_range 400 "$(expect "$(obj message "stoi argument out of range")")" "$json_order" -X PUT \
  -H "$auth" --data-binary '{"streamer_bitrate":2147483648}' "$base/analytics"

# --- channels
check channels_empty 404 "$(expect "$(obj data "")")" "$json_order" "$base/channels"
check channel_create 201 "$(expect "$(obj name Mine stream_key KEY created TIME tracker_url 127.0.0.1 id 1)")" \
  "$json_order" -X POST -H "$auth" --data-binary '{"name":"Mine"}' "$base/channels"
check channel_create_unnamed 400 "$(expect "$(obj message "constraint failed")")" "$json_order" \
  -X POST -H "$auth" --data-binary '{"about":"x"}' "$base/channels"
check channel_create_not_json 400 - "$json_order" -X POST -H "$auth" --data-binary '[1]' "$base/channels"
check channels_list 200 "$(expect '{
    "data": [
        {
            "about": "",
            "created": "TIME",
            "id": "1",
            "keywords": "",
            "name": "Mine",
            "schedule": "",
            "stream_key": "KEY",
            "tracker_url": "127.0.0.1",
            "username": "",
            "wallet_address": ""
        }
    ]
}
')" "$json_order" "$base/channels"
check channel_read 200 "$(expect "$(obj about "" created TIME id 1 keywords "" name Mine schedule "" stream_key KEY \
  tracker_url 127.0.0.1 username "" wallet_address "")")" "$json_order" "$base/channels/1"
check channel_read_absent 404 "$(expect "$(obj)")" "$json_order" "$base/channels/abc"
check channel_update 200 "$(expect "$(obj about "Hi/there" id 1 updated TIME created TIME keywords "" name Mine \
  schedule "" stream_key KEY tracker_url 127.0.0.1 username "" wallet_address "" | sed 's|Hi/|Hi\\/|')")" \
  "$json_order" -X PUT -H "$auth" --data-binary '{"about":"Hi/there"}' "$base/channels/1"
check channel_update_absent 404 "$(expect "$(obj)")" "$json_order" -X PUT -H "$auth" --data-binary 'x' \
  "$base/channels/9"
check channel_update_unnamed 400 "$(expect "$(obj message "constraint failed")")" "$json_order" -X PUT \
  -H "$auth" --data-binary '{"name":""}' "$base/channels/1"

# --- follows
check follows_empty 404 "$(expect "$(obj data "")")" "$json_order" "$base/follows"
check follow_create 201 "$(expect "$(obj stream_key k1 tracker_url t1 id 1)")" "$json_order" -X POST -H "$auth" \
  --data-binary '{"stream_key":"k1","tracker_url":"t1"}' "$base/follows"
check follow_create_keyless 400 "$(expect "$(obj message "constraint failed")")" "$json_order" -X POST \
  -H "$auth" --data-binary '{"tracker_url":"t1"}' "$base/follows"
check follows_list 200 "$(expect '{
    "data": [
        {
            "id": "1",
            "name": "",
            "note": "",
            "status": "",
            "stream_key": "k1",
            "tracker_url": "t1",
            "username": ""
        }
    ]
}
')" "$json_order" "$base/follows"
check follow_update 200 "$(expect "$(obj note n id 1 name "" status "" stream_key k1 tracker_url t1 username "")")" \
  "$json_order" -X PUT -H "$auth" --data-binary '{"note":"n"}' "$base/follows/1"
check follow_read 200 "$(expect "$(obj id 1 name "" note n status "" stream_key k1 tracker_url t1 username "")")" \
  "$json_order" "$base/follows/1"
check follow_create_second 201 - "$json_order" -X POST -H "$auth" \
  --data-binary '{"stream_key":"k2","tracker_url":"t2","name":"Two"}' "$base/follows"
# The same channel again (its key in capitals): no second row; the names it
# brings fill in, the empty one changes nothing.
check follow_create_again 200 \
  "$(expect "$(obj id 2 name Two note "" status "" stream_key k2 tracker_url t2 username Ana)")" \
  "$json_order" -X POST -H "$auth" \
  --data-binary '{"stream_key":"K2","tracker_url":"t2","username":"Ana","name":""}' "$base/follows"
check follow_delete 200 "$(expect "$(obj)")" "$json_order" -X DELETE -H "$auth" "$base/follows/1"
check follow_delete_again 404 "$(expect "$(obj)")" "$json_order" -X DELETE -H "$auth" "$base/follows/1"
check follow_read_absent 404 "$(expect "$(obj)")" "$json_order" "$base/follows/1"

# --- messages and the chat server
message_item() {
  printf '        {\n            "message": "%s",\n            "username": "viewer",\n            "app_id": "v1",\n' "$1"
  printf '            "timestamp": "TIME",\n            "visible": "true"\n        }'
}
check messages_nobody 200 "$(expect "$(obj connected false data "")")" "$json_order" "$base/messages"
# Chat is on, but no broadcast runs: no chat server listens, so nothing
# reaches the streamer ("connected" false).
check messages_limit_two 200 "$(expect "{
    \"connected\": \"false\",
    \"data\": [
$(message_item m1),
$(message_item m2)
    ],
    \"enabled\": \"true\"
}
")" "$json_order" "$base/messages?sender=streamer&limit=2"
check messages_rest 200 "$(expect "{
    \"connected\": \"false\",
    \"data\": [
$(message_item m3)
    ],
    \"enabled\": \"true\"
}
")" "$json_order" "$base/messages?sender=streamer"
check messages_bad_limit 400 "$(expect "$(obj message "invalid stoi argument")")" "$json_order" \
  "$base/messages?sender=streamer&limit=many"
check messages_viewer_none 200 "$(expect "$(obj connected false data "")")" "$json_order" "$base/messages?sender=viewer"
check message_post 201 "$(expect "$(obj app_id a1 message hello username me)")" "$json_order" -X POST -H "$auth" \
  --data-binary '{"app_id":"a1","message":"hello","username":"me"}' "$base/messages?sender=streamer"
check message_post_not_json 400 - "$json_order" -X POST -H "$auth" --data-binary '' "$base/messages?sender=streamer"
check chat_server_block 200 "$(expect "$(obj app_id v9)")" "$json_order" -X POST -H "$auth" \
  --data-binary '{"app_id":"v9"}' "$base/chat-server/blocks"
check chat_server_keep 200 "$(expect "$(obj disabled false)")" "$json_order" -X PUT -H "$auth" \
  --data-binary '{"disabled":false}' "$base/chat-server"
check chat_server_disable 200 "$(expect "$(obj disabled true)")" "$json_order" -X PUT -H "$auth" \
  --data-binary '{"disabled":true}' "$base/chat-server"
check messages_disabled 200 "$(expect "$(obj connected false data "" enabled false)")" "$json_order" "$base/messages?sender=streamer"

# --- tipping and wallet
check tips_none 200 "$(expect "")" "$json_order" "$base/tip-transactions"
reply='{"result":true,"amount":1500000,"fee":0}'
encoded='%7B%22result%22%3Atrue%2C%22amount%22%3A1500000%2C%22fee%22%3A0%7D'
check tip_hand_over 200 "$(expect "")" "$empty_order" "$base/tip-transactions/1?body=$encoded"
check tips_kept 200 "$(expect_raw "$reply")" "$json_order" "$base/tip-transactions"
check tip_bad_amount 400 "$(expect "$(obj message "Tip amount must be decimal digits")")" "$json_order" \
  "$base/tip-transactions/2?body=%7B%22result%22%3Atrue%2C%22amount%22%3A%221e9%22%2C%22x%22%3A1%7D"
check tips_kept_after_refusal 200 "$(expect_raw "$reply")" "$json_order" "$base/tip-transactions"
check tipping_enable 200 "$(expect "$(obj wallet_address w1)")" "$json_order" -X POST -H "$auth" \
  --data-binary '{"wallet_address":"w1"}' "$base/enable-tipping"
check tipping_enable_not_json 400 - "$json_order" -X POST -H "$auth" --data-binary '"w1"' "$base/enable-tipping"
check wallet_viewer_none 200 "$(expect "$(obj)")" "$json_order" "$base/get-wallet?sender=viewer"
check wallet_streamer 200 "$(expect "$(obj)")" "$json_order" "$base/get-wallet?sender=streamer"

# --- the rows as stored
sql() { sqlite3 -batch "$db" "$1"; }
[ "$(sql 'select count(*), id, locale, viewer_name, darkmode, typeof(updated) from settings')" = "1|1|de|Ann|true|text" ] ||
  fail "settings row: $(sql 'select * from settings')"
[ "$(sql 'select count(*) from channels')" = 1 ] || fail "channels: $(sql 'select count(*) from channels')"
[ "$(sql "select typeof(swarm_key_seed), length(swarm_key_seed), typeof(username), typeof(wallet_address),
  typeof(schedule), typeof(keywords), about, typeof(updated), length(stream_key) from channels where id = 1")" = \
  "blob|32|null|null|null|null|Hi/there|text|64" ] ||
  fail "channel row: $(sql 'select *, hex(swarm_key_seed) from channels')"
[ "$(sql 'select id, stream_key, tracker_url, username, name, typeof(note), typeof(status) from follows')" = \
  "2|k2|t2|Ana|Two|null|null" ] || fail "follow rows: $(sql 'select * from follows')"
[ "$failures" = 0 ]
