#!/usr/bin/env bash
# Desktop smoke test: the real qox-util under Xvfb with its own session bus and
# a fresh HOME. The window appears with the page, the page reports ready
# through the bridge, a screenshot is kept, the tray's "Sair" ends it with 0,
# and a second start hands over to the running one and ends with 0. Started
# for the tray, the window stays away only when a tray host took the item.
#
#   tests/desktop/smoke.sh QOX_UTIL ARTIFACT_DIR FAKE_TRAY_HOST
set -euo pipefail

exe=$(realpath "$1")
artifacts=$2
tray_host=$(realpath "$3")
if [[ -z "${QOX_SMOKE_INNER:-}" ]]; then
  for tool in xvfb-run dbus-run-session gdbus xwininfo import identify; do
    command -v "$tool" >/dev/null || { echo "falta a ferramenta $tool (tools/setup-deps.sh --test)"; exit 1; }
  done
  exec env QOX_SMOKE_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@"
fi

mkdir -p "$artifacts"
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run WEBKIT_DISABLE_COMPOSITING_MODE=1
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
log=$HOME/.local/share/zud.iruvoro.rozazov/qox-util.log

fail() {
  echo "FALHOU: $*"
  [[ -f $log ]] && { echo "--- log:"; cat "$log"; }
  exit 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || fail "$what (após ${limit}s)"
    sleep 0.2
  done
}

ready_count() { if [[ -f $log ]]; then grep -c 'página pronta' "$log" || true; else echo 0; fi; }
has_ready() { (($(ready_count) >= $1)); }
main_window_shown() { xwininfo -root -tree | grep -q '"Qox Util": ("qox-util" "Qox-util")  980x680'; }
# A child that ended stays a zombie until waited for.
exited() { [[ ! -e /proc/$1 ]] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
alive() { ! exited "$1"; }
tray_name() { echo "org.kde.StatusNotifierItem-$1-1"; }
tray_up() { gdbus call --session --dest "$(tray_name "$1")" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id >/dev/null 2>&1; }
tooltip() { gdbus call --session --dest "$(tray_name "$1")" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip; }
tooltip_counted() { tooltip "$1" | grep -q "Qox Util — [0-9]* dev, [0-9]* bancos"; }

# Chooses a tray menu item by its label, as a tray host does.
menu_click() {
  local pid=$1 label=$2 layout id
  layout=$(gdbus call --session --dest "$(tray_name "$pid")" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []')
  id=$(grep -oP "<\(\K\d+(?=, \{[^}]*'label': <'$label'>)" <<<"$layout" | head -1)
  [[ -n $id ]] || fail "item \"$label\" não está no menu: $layout"
  gdbus call --session --dest "$(tray_name "$pid")" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event "$id" clicked '<int32 0>' 0 >/dev/null
}

# Waits for the process to end; its exit status must be 0.
expect_exit_0() {
  local pid=$1 status=0
  wait_for 30 "o processo $pid não terminou" exited "$pid"
  wait "$pid" || status=$?
  ((status == 0)) || fail "o processo terminou com status $status"
}

screenshot() {
  sleep 1
  local out=$artifacts/desktop-smoke.png end=$((SECONDS + 15)) colours=0
  # The first paint may follow the ready signal by a moment.
  while ((SECONDS < end)); do
    import -window root "$out"
    colours=$(identify -format '%k' "$out")
    ((colours > 8)) && return 0
    sleep 0.5
  done
  fail "a captura de tela só tem $colours cores: a página não apareceu"
}

echo "1. início comum (umask 000): janela, página pronta, captura, segunda instância, Sair"
(umask 000 && exec "$exe") &
first=$!
pids+=("$first")
wait_for 60 "a página não disse que está pronta" has_ready 1
alive "$first" || fail "o programa terminou"
wait_for 10 "a janela \"Qox Util\" de 980x680 não apareceu" main_window_shown
screenshot
wait_for 20 "o tooltip da bandeja não passou a contar" tooltip_counted "$first"
grep -q 'bandeja: sem host de bandeja' "$log" || fail "sem host de bandeja e sem a linha do log"

status=0
timeout 30 "$exe" || status=$?
((status == 0)) || fail "a segunda instância terminou com status $status"
alive "$first" || fail "a primeira instância terminou com a segunda"
main_window_shown || fail "a janela sumiu depois da segunda instância"
(($(xwininfo -root -tree | grep -c '"Qox Util": ("qox-util" "Qox-util")  980x680') == 1)) ||
  fail "há mais de uma janela principal"

menu_click "$first" "Sair"
expect_exit_0 "$first"
# Whatever the umask, the program's folders (the page's storage and cache
# among them) are private, and nothing of the page lands in shared folders.
data_dir=$(dirname "$log")
[[ -d $data_dir/webview/cache ]] || fail "o cache da página não ficou na pasta de dados"
open_dirs=$(find "$data_dir" -maxdepth 2 -type d \( -perm -g+w -o -perm -o+w -o -perm -g+r -o -perm -o+r \) | head -5)
[[ -z $open_dirs ]] || fail "pastas do programa abertas a outros: $open_dirs"
for shared in "$HOME/.local/share/qox-util" "$HOME/.cache/qox-util"; do
  [[ ! -e $shared ]] || fail "a página guardou dados em $shared"
done

echo "2. sem host de bandeja, início na bandeja (como na inicialização com o sistema): a janela abre"
before=$(ready_count)
"$exe" --tray &
first=$!
pids+=("$first")
wait_for 60 "sem host de bandeja, --tray deixou o programa sem janela" main_window_shown
wait_for 60 "a página da janela não ficou pronta" has_ready $((before + 1))
menu_click "$first" "Sair"
expect_exit_0 "$first"

echo "3. com host de bandeja, início na bandeja: sem janela; a segunda instância mostra a janela"
"$tray_host" "$scratch/registered" &
pids+=("$!")
host_up() { gdbus introspect --session --dest org.kde.StatusNotifierWatcher \
  --object-path /StatusNotifierWatcher >/dev/null 2>&1; }
wait_for 20 "o host de bandeja de teste não subiu" host_up
# A stored light theme reaches the new window before the page paints.
printf '{"favorites":[],"history":[],"theme":"light"}' >"$(dirname "$log")/store.json"
before=$(ready_count)
missing_before=$(grep -c 'sem host de bandeja' "$log" || true)
"$exe" --tray &
first=$!
pids+=("$first")
wait_for 60 "o item da bandeja não apareceu no barramento" tray_up "$first"
registered() { grep -qx "$(tray_name "$first")" "$scratch/registered" 2>/dev/null; }
wait_for 20 "o item não se registrou no host de bandeja" registered
(($(grep -c 'sem host de bandeja' "$log") == missing_before)) || fail "com host, o log não deveria reclamar dele"
sleep 1
main_window_shown && fail "com --tray a janela não deveria existir"
status=0
timeout 30 "$exe" --tray || status=$?
((status == 0)) || fail "a segunda instância terminou com status $status"
wait_for 30 "a segunda instância não trouxe a janela" main_window_shown
wait_for 60 "a página da janela nova não ficou pronta" has_ready $((before + 1))
sidebar_light() {
  local geo x y
  geo=$(xwininfo -root -tree | grep -oP '"Qox Util": \("qox-util" "Qox-util"\)  980x680\+\K\d+\+\d+' | head -1)
  x=$((${geo%+*} + 150)) y=$((${geo#*+} + 400))
  import -window root -crop "1x1+$x+$y" txt:- | grep -qi '#F6F6F6'
}
wait_for 15 "o tema claro guardado não chegou à página" sidebar_light
import -window root "$artifacts/desktop-smoke-light.png"
menu_click "$first" "Sair"
expect_exit_0 "$first"

echo "ok: captura em $artifacts/desktop-smoke.png"
