#!/usr/bin/env bash
# The headphones' two figures, for two builds side by side (at the same time, on the same cores):
#  - retard: the delay from the input to the headphones before and after the engine is stopped
#    (SIGSTOP, then SIGCONT) for 0.3, 1 and 2 s. The headphones play back into the input's own
#    sink, a click every 2 s is played there too: the delay is that from each click to its echo,
#    read from one recording of that sink. Calm, then beside 8 busy loops on three cores (the
#    engines, their helpers and their PulseAudio servers on the same three).
#  - trous: one-block gaps of exact silence in the headphones per 100 s, a tone on the input,
#    beside busy loops on every core (a load of 30 to 50).
#
#   tests/outils/mesurer_casque.sh BUILD_A BUILD_B [TAKES]   (root, or unprivileged user namespaces)
# SCENE=retard|trous (both when unset); CHARGES ("calme charge") the delay's takes; ATTENTE_S (45)
# seconds from the headphones' start to the first stop, the copy's delay settled by then; TROUS_S
# (100) seconds counted; BOUCLES (40) busy loops.
# Each build has a PulseAudio server, a home and a data folder of its own, in a mount namespace with
# a private /dev/shm. Only what the script started is ended: the engines, their helpers (each
# engine's session, which the script made for it), the servers and the loops, by their numbers.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_a="$(cd "${1:?BUILD_A}" && pwd)"
build_b="$(cd "${2:?BUILD_B}" && pwd)"
prises="${3:-2}"
scene="${SCENE:-tout}"

if [ "${MESURER_CASQUE_DEDANS:-}" != 1 ]; then
  opts=(-m)
  [ "$(id -u)" -eq 0 ] || opts=(-r -m)
  exec unshare "${opts[@]}" env MESURER_CASQUE_DEDANS=1 SCENE="$scene" CHARGES="${CHARGES:-calme charge}" ATTENTE_S="${ATTENTE_S:-45}" "$0" "$build_a" "$build_b" "$prises"
fi
mount -t tmpfs -o mode=1777 tmpfs /dev/shm

dossier="$(mktemp -d /tmp/vistrel-mesure-casque-XXXXXX)"
boucles=()
finir_boucles() {
  for p in "${boucles[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${boucles[@]}"; do wait "$p" 2>/dev/null || true; done
  boucles=()
}
trap 'finir_boucles; rm -rf "$dossier"' EXIT
# `n` busy loops, on the cores given (none: any).
lancer_boucles() {
  local n="$1" coeurs="${2:-}"
  for _ in $(seq "$n"); do
    if [ -n "$coeurs" ]; then taskset -c "$coeurs" bash -c 'while :; do :; done' &
    else bash -c 'while :; do :; done' & fi
    boucles+=($!)
  done
}

# The sounds played into the input: a click (3 ms of 2 kHz at 0.8) every 2 s, or a steady tone.
python3 - "$dossier" <<'PY'
import math, struct, sys, wave
def ecrire(nom, echantillon, secondes):
    with wave.open(sys.argv[1] + "/" + nom, "wb") as w:
        w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
        trames = bytearray()
        for i in range(int(secondes * 44100)):
            v = int(echantillon(i) * 32767)
            trames += struct.pack("<hh", v, v)
        w.writeframes(bytes(trames))
ecrire("clics.wav", lambda i: 0.8 * math.sin(2 * math.pi * 2000 * (i % 88200) / 44100) if i % 88200 < 132 else 0.0, 120)
ecrire("ton.wav", lambda i: 0.3 * math.sin(2 * math.pi * 440 * i / 44100), 10)
PY

cle="cle-de-la-mesure-du-casque-0123456789"
# One build's engine on its own server, with the headphones on. $1 label, $2 build, $3 scene, $4
# cores (none: any). Leaves its recording in $dossier/$label/enregistrement.raw and the wall times
# of its stops in $dossier/$label/arrets.
instance() {
  local label="$1" build="$2" quoi="$3" coeurs="${4:-}"
  local ici="$dossier/$label"
  local sur=()
  [ -z "$coeurs" ] || sur=(taskset -c "$coeurs")
  rm -rf "$ici" && mkdir -p "$ici/run" "$ici/donnees" && chmod 700 "$ici/run" "$ici/donnees"
  printf 'autospawn = no\n' > "$ici/client.conf"
  local puits="micro" enregistre="micro.monitor"
  if [ "$quoi" = trous ]; then
    puits="casque"
    enregistre="casque.monitor"
  fi
  printf 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\npcm.casque_retour { type asym; playback.pcm { type pulse; device "%s" } }\n' \
    "$puits" > "$ici/.asoundrc"
  {
    printf 'load-module module-native-protocol-unix socket=%s/run/native auth-anonymous=1\n' "$ici"
    printf 'load-module module-null-sink sink_name=micro rate=44100 channels=2\n'
    [ "$quoi" != trous ] || printf 'load-module module-null-sink sink_name=casque rate=44100 channels=2\n'
  } > "$ici/serveur.pa"
  (
    export HOME="$ici" XDG_RUNTIME_DIR="$ici/run" PULSE_CLIENTCONFIG="$ici/client.conf"
    export PULSE_SERVER="unix:$ici/run/native"
    "${sur[@]}" /usr/bin/pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
      --high-priority=no --log-target=file:"$ici/pulse.log" -F "$ici/serveur.pa" &
    local pulse=$!
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    local port=$((20000 + RANDOM % 20000))
    sed "s/PORT/$port/" > "$ici/config.yaml" <<'YAML'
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
    printf '{"audio": {"source": "peripherique", "peripherique": 0, "nom_peripherique": "micro_ecoute", "retard_ms": 120}, "casque": {"active": true, "volume": 50, "peripherique": 0, "nom_peripherique": "casque_retour"}}\n' \
      > "$ici/donnees/streaming.json"
    VISTREL_DATA_DIR="$ici/donnees" VISTREL_WEB_TOKEN="$cle" VISTREL_WATCH_STDIN= VISTREL_PROGRAMME_SON="$build/vistrel_son" \
      "${sur[@]}" setsid "$build/TessarineEngine" --config "$ici/config.yaml" >"$ici/sortie.log" 2>&1 &
    local moteur=$!
    # Until the headphones play.
    local joue=""
    for _ in $(seq 300); do
      joue=$(curl -s -m 2 -H "Authorization: Bearer $cle" "http://127.0.0.1:$port/api/stream" | python3 -c '
import json, sys
try:
    print("oui" if json.load(sys.stdin)["casque"]["actif"] else "")
except Exception:
    print("")' || true)
      [ -z "$joue" ] || break
      sleep 0.1
    done
    [ -n "$joue" ] || echo "$label : le casque ne joue pas" >&2
    local son="$dossier/clics.wav"
    [ "$quoi" != trous ] || son="$dossier/ton.wav"
    ( while :; do "${sur[@]}" paplay --device=micro "$son" || break; done ) &
    local lecteur=$!
    "${sur[@]}" parec --device="$enregistre" --format=s16le --rate=44100 --channels=2 --latency-msec=20 --raw \
      > "$ici/enregistrement.raw" &
    local parec=$!
    date +%s.%N > "$ici/debut"
    : > "$ici/arrets"
    if [ "$quoi" = trous ]; then
      sleep $((15 + ${TROUS_S:-100}))
    else
      sleep "${ATTENTE_S:-45}"
      for s in 0.3 1 2; do
        # Just past a click, so that the next ones tell the delay after the stop.
        python3 -c 'import sys, time; d = float(open(sys.argv[1]).read()); t = time.time() - d; time.sleep((2.5 - t % 2.0) % 2.0)' "$ici/debut"
        printf '%s ' "$(date +%s.%N)" >> "$ici/arrets"
        kill -STOP "$moteur"
        sleep "$s"
        kill -CONT "$moteur"
        printf '%s\n' "$(date +%s.%N)" >> "$ici/arrets"
        sleep 13
      done
    fi
    kill "$parec" 2>/dev/null || true
    kill "$lecteur" 2>/dev/null || true
    pkill -P "$lecteur" 2>/dev/null || true
    wait "$parec" 2>/dev/null || true
    wait "$lecteur" 2>/dev/null || true
    kill -TERM "$moteur" 2>/dev/null || true
    wait "$moteur" 2>/dev/null || true
    # Its helpers: its session, whose number is the engine's own (setsid).
    for _ in $(seq 50); do [ -n "$(pgrep -s "$moteur" || true)" ] || break; sleep 0.1; done
    for p in $(pgrep -s "$moteur" || true); do kill -9 "$p" 2>/dev/null || true; done
    kill -TERM "$pulse" 2>/dev/null || true
    wait "$pulse" 2>/dev/null || true
  )
}

# The figures of one recording.
analyser() {
  python3 - "$1" "$2" "$3" <<'PY'
import array, statistics, sys
ici, quoi, etiquette = sys.argv[1], sys.argv[2], sys.argv[3]
brut = open(ici + "/enregistrement.raw", "rb").read()
debut = float(open(ici + "/debut").read())
if quoi == "trous":
    # Runs of exact silence of at least 64 frames, after 15 s.
    depuis = 15 * 44100 * 4
    zero = b"\0" * 256
    trous, i, silence = 0, brut.find(zero, depuis), 0
    while i >= 0:
        j = i + 256
        while j + 4 <= len(brut) and brut[j:j + 4] == b"\0\0\0\0":
            j += 4
        trous += 1
        silence += (j - i) // 4
        i = brut.find(zero, j)
    secondes = max(1e-9, (len(brut) - depuis) / 4 / 44100)
    print("%s : %d trous en %.0f s, soit %.1f par 100 s ; silence %.0f ms" % (etiquette, trous, secondes, 100 * trous / secondes, 1000 * silence / 44100))
    sys.exit(0)
g = array.array("h", brut)[0::2]
haut, echo = int(0.6 * 32767), int(0.28 * 32767)
clics, i = [], 0
while i < len(g):
    if abs(g[i]) >= haut:
        clics.append(i)
        i += 22050
    else:
        i += 1
mesures = []  # (when the click played, s from the recording's start; delay, ms)
for c in clics:
    for k in range(c + 1323, min(len(g), c + 44100)):
        if echo <= abs(g[k]) < haut:
            mesures.append((c / 44100, (k - c) / 44.1))
            break
arrets = [tuple(float(x) - debut for x in l.split()) for l in open(ici + "/arrets") if l.strip()]
for (a, b), s in zip(arrets, ("0,3", "1", "2")):
    avant = [d for t, d in mesures if a - 10 <= t < a]
    apres = [d for t, d in mesures if t >= b + 1.0]
    if not avant or not apres:
        print("%s : arrêt de %s s : pas de mesure" % (etiquette, s))
        continue
    m = statistics.median(avant)
    print("%s : arrêt de %s s : %.0f ms avant (médiane de %d) -> %s ms après (+1 s et suivants)" %
          (etiquette, s, m, len(avant), " ".join("%.0f" % d for d in apres[:4])))
PY
}

for prise in $(seq "$prises"); do
  if [ "$scene" != trous ]; then
    for charge in ${CHARGES:-calme charge}; do
      coeurs=""
      if [ "$charge" = charge ]; then
        coeurs="0-2"
        lancer_boucles 8 "$coeurs"
      fi
      instance A "$build_a" retard "$coeurs" & ia=$!
      instance B "$build_b" retard "$coeurs" & ib=$!
      wait "$ia" "$ib" || true
      finir_boucles
      echo "== prise $prise, retard, $charge"
      analyser "$dossier/A" retard "A $build_a"
      analyser "$dossier/B" retard "B $build_b"
    done
  fi
  if [ "$scene" != retard ]; then
    lancer_boucles "${BOUCLES:-40}"
    instance A "$build_a" trous & ia=$!
    instance B "$build_b" trous & ib=$!
    sleep 20
    charge_vue=$(cut -d' ' -f1 /proc/loadavg)
    wait "$ia" "$ib" || true
    charge_fin=$(cut -d' ' -f1 /proc/loadavg)
    finir_boucles
    echo "== prise $prise, trous, charge $charge_vue à $charge_fin"
    analyser "$dossier/A" trous "A $build_a"
    analyser "$dossier/B" trous "B $build_b"
  fi
done
