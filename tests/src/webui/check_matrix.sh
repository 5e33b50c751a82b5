#!/bin/bash
# Walks the web server's request checks with curl: check_matrix.sh PORT TOKEN
# WORKDIR. Prints one line per failed check and exits 1 when any failed.
set -u
port=$1
token=$2
work=$3
base="http://127.0.0.1:$port"
failures=0
ok_order="Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length"

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# check NAME STATUS BODY ORDER CURL-ARGS...: BODY and ORDER "-" are not checked.
check() {
  local name=$1 want=$2 body=$3 order=$4
  shift 4
  local code
  code=$(curl -s -o "$work/body" -D "$work/head" -w '%{http_code}' "$@")
  [ "$code" = "$want" ] || fail "$name: status $code, expected $want"
  if [ "$want" = 000 ]; then return; fi
  head -n 1 "$work/head" | grep -q '^HTTP/1.1 ' || fail "$name: status line $(head -n 1 "$work/head")"
  if [ "$body" != "-" ] && [ "$(cat "$work/body")" != "$body" ]; then
    fail "$name: body '$(head -c 200 "$work/body")', expected '$body'"
  fi
  local names
  names=$(tail -n +2 "$work/head" | tr -d '\r' | sed '/^$/d' | cut -d: -f1 | paste -sd, -)
  if [ "$order" != "-" ] && [ "$names" != "$order" ]; then
    fail "$name: headers $names, expected $order"
  fi
  grep -qi "^Api-Port: $port" "$work/head" || fail "$name: no Api-Port"
}

auth="Authorization: Bearer $token"

check status 200 '{
    "status": "ok"
}' "$ok_order" "$base/api/status"
check http10 505 "Only HTTP/1.1 is supported" "Server,Accept-Version,Api-Port,Content-Type,Connection,Content-Length" \
  --http1.0 "$base/api/status"
check host_localhost 403 "Host must be 127.0.0.1:$port" - -H "Host: localhost:$port" "$base/api/status"
check host_ui_with_port 403 "Host must be 127.0.0.1:$port" - -H "Host: varno.localhost:$port" "$base/api/status"
check host_ui 200 - "$ok_order" -H "Host: varno.localhost" "$base/api/status"
check origin_null 403 "Unknown origin" "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length" \
  -H "Origin: null" "$base/api/status"
check origin_unlisted 403 "Unknown origin" - -H "Origin: http://127.0.0.1:1" "$base/api/status"
check origin_listed 200 - "Server,Accept-Version,Api-Port,Vary,Access-Control-Allow-Origin,Content-Type,Connection,Content-Length" \
  -H "Origin: http://varno.localhost" "$base/api/status"
check cross_site 403 "Unknown origin" - -H "Sec-Fetch-Site: cross-site" "$base/api/token"
check no_token 401 '{
    "message": "Unauthorized"
}' "$ok_order" -X PUT --data-binary v "$base/api/store/k"
check wrong_token 401 - - -X PUT -H "Authorization: Bearer 00000000000000000000000000000000" --data-binary v \
  "$base/api/store/k"
check with_token 200 "" "Server,Accept-Version,Api-Port,Vary,Connection,Content-Length" \
  -X PUT -H "$auth" -H "Content-Type: text/plain" --data-binary v "$base/api/store/k"
check read_back 200 v "$ok_order" "$base/api/store/k"
check preflight_no_token 401 - - -X OPTIONS -H "Origin: http://varno.localhost" \
  -H "Access-Control-Request-Method: PUT" "$base/api/store/k"
check preflight 204 "" "Server,Accept-Version,Api-Port,Vary,Access-Control-Allow-Origin,Access-Control-Allow-Methods,Connection" \
  -X OPTIONS -H "Origin: http://varno.localhost" -H "Access-Control-Request-Method: PUT" -H "$auth" "$base/api/store/k"
check gui_head 405 - "Server,Accept-Version,Api-Port,Vary,Connection,Content-Length" -I "$base/gui/index.html"
check store_patch 405 "" - -X PATCH -H "$auth" "$base/api/store/k"
check not_found 404 "Not Found" "$ok_order" "$base/nothing"
check api_not_found 404 "Not Found" - "$base/api/nothing"

# Limits: a header over 8192 bytes and a body over 1048576 bytes get no answer.
big=$(head -c 9000 /dev/zero | tr '\0' a)
check header_over_limit 000 - - -H "X-Big: $big" "$base/api/status"
head -c 1048576 /dev/zero | tr '\0' b >"$work/limit"
check body_at_limit 200 "" - -X PUT -H "$auth" -H "Expect:" --data-binary @"$work/limit" "$base/api/store/big"
head -c 1048577 /dev/zero | tr '\0' b >"$work/over"
check body_over_limit 000 - - -X PUT -H "$auth" -H "Expect:" --data-binary @"$work/over" "$base/api/store/big2"

# Two requests on one connection: only the first is answered, then the
# connection closes.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\nGET /api/token HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' \
  "$port" "$port" >&3
timeout 20 cat <&3 >"$work/pipelined"
exec 3<&-
[ "$(grep -c '^HTTP/1.1' "$work/pipelined")" = 1 ] || fail "pipelined: $(grep -c '^HTTP/1.1' "$work/pipelined") answers"
grep -q '"status": "ok"' "$work/pipelined" || fail "pipelined: first answer missing"

check still_serving 200 - "$ok_order" "$base/api/status"
[ "$failures" = 0 ]
