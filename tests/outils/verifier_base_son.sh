#!/usr/bin/env bash
# Hasty picks, the Sound panel's toggles and the engine's stop never leave the sound library's
# shared state locked: JACK's metadata database (/dev/shm/jack_db-<uid>), which Debian's PortAudio
# opens at every initialisation, stays usable when a process that held it is ended. Each run is in
# a mount namespace of its own with a private /dev/shm, so that the machine's database is never at
# risk: a PulseAudio server of the run's own with two inputs, the engine on a saved input, bursts
# of picks and panel toggles over /ws, SIGTERM, then a plain PortAudio initialisation, which must
# answer at once.
#
#   tests/outils/verifier_base_son.sh [BUILD_DIR] [RUNS]     (root, or unprivileged user namespaces)
# CHOIX (60) picks PAUSE_S (0.08) apart, the panel shown and hidden every ten.
# ESSAI=tenue: instead of the picks, the Sound panel open while another program's plain PortAudio
# initialisation is stopped by gdb (to be installed) inside the database for TENUE_S (14) seconds,
# then let go.
# ESSAI=ctrlc: the Sound panel open, and SIGINT (once, or twice 0.1 s apart) sent to the engine's
# process group at a random moment of its first 2.5 s, as a terminal's Ctrl-C.
# ARRET=pendant (with ESSAI=tenue): SIGTERM 2 s into the hold, rather than 3 s after it.
# CASQUE=1: the headphones saved on ("Écoute au casque"), on the default output.
# Only what the script started is ended: the engine, its helpers (the engine's session, which the
# script made for it) and the holder under gdb, by their numbers.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$racine/build}" && pwd)"
runs="${2:-10}"
essai="${ESSAI:-choix}"

if [ "${VERIFIER_BASE_SON_DEDANS:-}" != 1 ]; then
  opts=(-m)
  [ "$(id -u)" -eq 0 ] || opts=(-r -m)
  exec unshare "${opts[@]}" env VERIFIER_BASE_SON_DEDANS=1 ESSAI="$essai" "$0" "$build" "$runs"
fi
mount -t tmpfs -o mode=1777 tmpfs /dev/shm

dossier="$(mktemp -d /tmp/vistrel-base-son-XXXXXX)"
trap 'rm -rf "$dossier"' EXIT
mkdir -p "$dossier/run" && chmod 700 "$dossier/run"
printf 'autospawn = no\n' > "$dossier/client.conf"
printf 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\npcm.autre_ecoute { type pulse; device "micro.monitor" }\n' \
  > "$dossier/.asoundrc"
printf 'load-module module-native-protocol-unix socket=%s/run/native auth-anonymous=1\nload-module module-null-sink sink_name=micro rate=44100 channels=2\n' \
  "$dossier" > "$dossier/serveur.pa"
export HOME="$dossier" XDG_RUNTIME_DIR="$dossier/run" PULSE_CLIENTCONFIG="$dossier/client.conf"
export PULSE_SERVER="unix:$dossier/run/native"
/usr/bin/pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no \
  --log-target=file:"$dossier/pulse.log" -F "$dossier/serveur.pa" &
pulse=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

# A plain PortAudio initialisation, as any program of the machine does it: 0 when it answers.
pa_init() {
  timeout "${1:-5}" python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL("libportaudio.so.2").Pa_Initialize())' \
    >/dev/null 2>&1
}
pa_init 20 || { echo "PortAudio ne s'initialise pas avant le premier essai" >&2; exit 2; }

# Over /ws as the page sends them (a minimal client: handshake, then masked text frames): the picks,
# or with "panneau" the Sound panel open until killed (the probe asked for, the state read each second).
cat > "$dossier/choix.py" <<'PY'
import base64, json, os, socket, sys, time, urllib.request
port, cle = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer %s\r\n\r\n"
           % (port, base64.b64encode(os.urandom(16)).decode(), cle)).encode())
reponse = b""
while b"\r\n\r\n" not in reponse:
    reponse += s.recv(4096)
assert b" 101 " in reponse.split(b"\r\n")[0], reponse[:200]
def envoyer(objet):
    d = json.dumps(objet).encode()
    masque = os.urandom(4)
    entete = bytes([0x81]) + (bytes([0x80 | len(d)]) if len(d) < 126 else bytes([0x80 | 126]) + len(d).to_bytes(2, "big"))
    s.sendall(entete + masque + bytes(b ^ masque[i % 4] for i, b in enumerate(d)))
if sys.argv[3] == "panneau":
    envoyer({"action": "audio_monitor", "value": True})
    s.setblocking(False)
    while True:
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            pass
        except OSError:
            break
        try:
            q = urllib.request.Request("http://127.0.0.1:%d/api/stream" % port, headers={"Authorization": "Bearer " + cle})
            urllib.request.urlopen(q, timeout=3).read()
        except Exception:
            pass
        time.sleep(1)
entrees = json.loads(sys.argv[3])
picks, pause = int(os.environ.get("CHOIX", "60")), float(os.environ.get("PAUSE_S", "0.08"))
for i in range(picks):
    if i % 10 == 0:
        envoyer({"action": "audio_monitor", "value": i % 20 == 0})
    e = entrees[i % len(entrees)]
    envoyer({"action": "set_audio", "source": "silence"} if e is None else
            {"action": "set_audio", "source": "peripherique", "peripherique": e})
    time.sleep(pause)
s.close()
PY

port=$((20000 + RANDOM % 20000))
sed "s/PORT/$port/" > "$dossier/config.yaml" <<'YAML'
server:
  host: 127.0.0.1
  port: PORT
video:
  source: file
  autostart: false
ptz:
  backend: "null"
detection:
  model: absent.pt
  conf: 0.35
  iou: 0.5
  device: cpu
tracking:
  type: bytetrack
  with_reid: false
framing:
  max_speed: 0.8
pid:
  pan:
    kp: 0.9
target:
  mode: auto
display:
  enabled: false
ambiance:
  enabled: false
YAML
cle="cle-de-la-verification-de-la-base-0123456789"
bloquees=0
for n in $(seq 1 "$runs"); do
  donnees="$dossier/donnees-$n"
  mkdir -p "$donnees" && chmod 700 "$donnees"
  casque=""
  [ "${CASQUE:-}" != 1 ] || casque=', "casque": {"active": true, "volume": 50, "peripherique": null}'
  printf '{"audio": {"source": "peripherique", "peripherique": null, "retard_ms": 0}%s}\n' "$casque" > "$donnees/streaming.json"
  VISTREL_DATA_DIR="$donnees" VISTREL_WEB_TOKEN="$cle" VISTREL_WATCH_STDIN= VISTREL_PROGRAMME_SON="$build/vistrel_son" \
    setsid "$build/TessarineEngine" --config "$dossier/config.yaml" >"$donnees/sortie.log" 2>&1 &
  moteur=$!
  # The engine's helpers: its session, whose number is the engine's own (setsid), even once it has gone.
  aides() { pgrep -s "$moteur" || true; }
  for _ in $(seq 200); do
    curl -s -m 1 -o /dev/null -H "Authorization: Bearer $cle" "http://127.0.0.1:$port/api/stream" && break
    sleep 0.05
  done
  # The two inputs by their index, as the engine lists them (once it has read them).
  for _ in $(seq 100); do
    entrees=$(curl -s -m 3 -H "Authorization: Bearer $cle" "http://127.0.0.1:$port/api/stream" | python3 -c '
import json, sys
try:
    noms = {p["nom"]: p["index"] for p in json.load(sys.stdin)["audio"]["peripheriques"]}
except Exception:
    noms = {}
print(json.dumps([noms.get("micro_ecoute"), noms.get("autre_ecoute"), None]))')
    [ "$entrees" != "[null, null, null]" ] && break
    sleep 0.05
  done
  detail=""
  panneau=""
  code=0
  attendu=""
  case "$essai" in
    tenue)
      python3 "$dossier/choix.py" "$port" "$cle" panneau & panneau=$!
      sleep 1
      gdb -q -batch -ex 'set breakpoint pending on' -ex 'break __fop_read_meta' -ex run -ex "shell sleep ${TENUE_S:-14}" \
        -ex delete -ex continue --args /usr/bin/python3 -c 'import ctypes; ctypes.CDLL("libportaudio.so.2").Pa_Initialize()' \
        >"$donnees/gdb.log" 2>&1 &
      tenant=$!
      # The helpers started while the database is held (those running before it left out).
      sleep 0.5
      avant=" $(aides | tr '\n' ' ') "
      nouvelles=""
      arret=""
      if [ "${ARRET:-}" = pendant ]; then
        sleep 1.5
        debut_arret=$(date +%s.%N)
        kill -TERM "$moteur"
        wait "$moteur" || code=$?
        attendu=1
        arret=", arrêté pendant la tenue en $(printf '%.2f' "$(echo "$(date +%s.%N) - $debut_arret" | bc)") s"
      fi
      # Let go, the holder ends at once, unless the database was left locked meanwhile.
      fin=$(( $(date +%s) + ${TENUE_S:-14} + 20 ))
      while kill -0 "$tenant" 2>/dev/null && [ "$(date +%s)" -lt "$fin" ]; do
        for p in $(aides); do
          [ "$p" != "$moteur" ] || continue
          case "$avant $nouvelles " in *" $p "*) ;; *) nouvelles="$nouvelles $p" ;; esac
        done
        sleep 0.25
      done
      libere="libérée"
      if kill -0 "$tenant" 2>/dev/null; then
        libere="PRISE après la tenue"
        # The holder is gdb's child: it and gdb, no other program of the machine.
        pkill -9 -P "$tenant" || true
        kill -9 "$tenant" 2>/dev/null || true
      fi
      wait "$tenant" || true
      detail=", base tenue $(grep -c "hit Breakpoint" "$donnees/gdb.log" || true) fois puis $libere, $(echo $nouvelles | wc -w) aide(s) lancée(s) pendant$arret"
      sleep 3
      kill -TERM "$moteur" 2>/dev/null || true ;;
    ctrlc)
      python3 "$dossier/choix.py" "$port" "$cle" panneau & panneau=$!
      sleep "$(python3 -c 'import random; print(random.uniform(0.0, 2.5))')"
      kill -INT -- "-$moteur" 2>/dev/null || true
      detail=", un Ctrl-C"
      if [ $((RANDOM % 2)) = 0 ]; then sleep 0.1; kill -INT -- "-$moteur" 2>/dev/null || true; detail=", deux Ctrl-C"; fi ;;
    *)
      python3 "$dossier/choix.py" "$port" "$cle" "$entrees" || true
      kill -TERM "$moteur" ;;
  esac
  [ -n "$attendu" ] || wait "$moteur" || code=$?
  # A Ctrl-C is the engine's stop: its log tells of no lost input.
  [ "$essai" != ctrlc ] || detail="$detail, « Son perdu » $(grep -c "Son perdu" "$donnees/logs/vistrel.log" || true) fois"
  [ -z "$panneau" ] || { kill "$panneau" 2>/dev/null; wait "$panneau" 2>/dev/null || true; }
  # The helpers still inside their initialisation finish it and leave by themselves.
  for _ in $(seq 100); do [ -n "$(aides)" ] || break; sleep 0.1; done
  restes=$(aides | wc -l)
  # Those waiting on a database a dead process left locked never leave: ended here once counted.
  for p in $(aides); do kill -9 "$p" 2>/dev/null || true; done
  debut=$(date +%s.%N)
  if pa_init 5; then etat="répond"; else etat="BLOQUÉE"; bloquees=$((bloquees + 1)); fi
  printf 'essai %3d : moteur %d%s, aides restantes %s, PortAudio %s en %.2f s (entrées %s)\n' "$n" "$code" "$detail" \
    "$restes" "$etat" "$(echo "$(date +%s.%N) - $debut" | bc)" "$entrees"
  # A database left locked is set aside, so that the next run starts from a usable one.
  [ "$etat" = répond ] || rm -rf /dev/shm/jack_db-*
done
kill -TERM "$pulse" 2>/dev/null || true
wait "$pulse" 2>/dev/null || true
echo "$((runs - bloquees)) essai(s) sur $runs laissent PortAudio s'initialiser à la suite"
[ "$bloquees" -eq 0 ]
