#!/usr/bin/env bash
# The headphones' figures for several builds side by side (at the same time, on the same cores), in
# one scene: a 440 Hz tone with a 3 kHz beep every 4 s (every second with -b 1, for denser readings
# of the delay) plays into the input's sink, the headphones (delay setting 120 ms) play into a sink
# of their own, and both sinks are channels of one 4-channel sink recorded once, so that the input
# and the headphones are read on one clock.
#  - gaps: runs of exact silence in the headphones (64 frames or more) per 100 s, while the tone
#    plays, over the 100 s before any stall;
#  - then the engine stopped (SIGSTOP, then SIGCONT) 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.5, 1 and 2 s,
#    four times in a row 0.1, 0.15, 0.19 and 0.15 s a few seconds apart, and the headphones' helper
#    (the process whose stream plays on the headphones' sink) 0.1, 0.15, 0.2, 0.25 and 0.3 s, each
#    stop just past a beep: the stop's own silence in the headphones (the one that covers the stop,
#    or starts nearest after it, on the recording's clock), every other in the 2 s after it, and
#    the delay from a beep to its echo, over the 10 s before the stop (from a second after the
#    previous stop's return) and at the first beep a second or more after the headphones came back;
#    for the stops in a row, the delay before the first, after each, and whether it stayed within
#    20 ms of the one before the first.
#  - with the load rafales, no stall: 15 s to settle, 30 s calm whose median delay is the build's
#    own calm delay, then 16 busy loops on three cores for 2 s every 15 s, for MINUTES (5): the
#    median delay per minute of bursts, after the first minute the share of delays within 60 ms of
#    the calm delay and the largest excess over it, and the gaps per 100 s of bursts.
#
#   tests/outils/mesurer_casque.sh [-c LOAD] [-p TAKES] [-b 1] [-d MINUTES] BUILD...
#                                                           (root, or unprivileged user namespaces)
# LOAD: calme (none), boucles30 (30 busy loops on every core; boucles45 45, and so on), trois8 or
# trois16 (8 or 16 busy loops on three cores), rafales (the bursts); with trois8, trois16 and
# rafales the engines, their helpers and their servers run on the same three cores, the first three
# this script may run on. Several loads are given as several -c. BUILD: a build folder holding
# TessarineEngine and vistrel_son.
# TROUS_S (100) seconds counted before the stops.
# Each build has a PulseAudio server, a home and a data folder of its own, in a mount namespace with
# a private /dev/shm. Only what the script started is ended: the engines, their helpers (each
# engine's session, which the script made for it), the servers and the loops, by their numbers.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ "${MESURER_CASQUE_DEDANS:-}" != 1 ]; then
  opts=(-m)
  [ "$(id -u)" -eq 0 ] || opts=(-r -m)
  exec unshare "${opts[@]}" env MESURER_CASQUE_DEDANS=1 "$0" "$@"
fi
mount -t tmpfs -o mode=1777 tmpfs /dev/shm

charges=()
prises=1
bip_s=4
minutes=5
while getopts "c:p:b:d:" o; do
  case "$o" in
    d) minutes="$OPTARG" ;;
    c) charges+=("$OPTARG") ;;
    p) prises="$OPTARG" ;;
    b) bip_s="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${#charges[@]}" -gt 0 ] || charges=(calme)
[ "$#" -ge 1 ] || { echo "usage : $0 [-c charge] [-p prises] [-b 1] [-d minutes] BUILD..." >&2; exit 2; }
case "$bip_s" in 1|4) ;; *) echo "un bip toutes les 1 ou 4 s" >&2; exit 2 ;; esac
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
# The first three of the cores this process may run on.
trois_coeurs="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:3])) if len(c) >= 3 else "")')"
trous_s="${TROUS_S:-100}"
arrets=(0.05 0.1 0.15 0.2 0.25 0.3 0.5 1 2)
serie=(0.1 0.15 0.19 0.15)
arrets_aide=(0.1 0.15 0.2 0.25 0.3)

dossier="$(mktemp -d /tmp/vistrel-mesure-casque-XXXXXX)"
boucles=()
finir_boucles() {
  for p in "${boucles[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${boucles[@]}"; do wait "$p" 2>/dev/null || true; done
  boucles=()
}
# The engines and servers of an interrupted run, by the numbers each instance noted.
finir_instances() {
  for f in "$dossier"/*/pids; do
    [ -f "$f" ] || continue
    for p in $(cat "$f"); do
      for q in $(pgrep -s "$p" 2>/dev/null || true); do kill -9 "$q" 2>/dev/null || true; done
      kill -9 "$p" 2>/dev/null || true
    done
  done
}
trap 'finir_boucles; finir_instances; [ -n "${GARDER:-}" ] || rm -rf "$dossier"' EXIT
# A run's length in seconds, at most: the headphones' start, the count before the stops, each stop
# with its wait for a beep and the pause after it.
duree_s=$(python3 -c '
import sys
bip, trous = int(sys.argv[1]), int(sys.argv[2])
l = lambda a, pause: sum(float(x) + 0.5 + pause + bip for x in a.split())
print(int(30 + 15 + trous + l(sys.argv[3], 4) + l(sys.argv[4], 2) + 2 + l(sys.argv[5], 4) + 10))' \
  "$bip_s" "$trous_s" "${arrets[*]}" "${serie[*]}" "${arrets_aide[*]}")
# With the bursts: the headphones' start, the wait for every build's, the calm, the bursts.
case " ${charges[*]} " in
  *" rafales "*) duree_s=$((duree_s > 30 + 120 + 45 + 60 * minutes + 30 ? duree_s : 30 + 120 + 45 + 60 * minutes + 30)) ;;
esac
# `n` busy loops, on the cores given (none: any), each ending by itself after the seconds given (one
# run's length).
lancer_boucles() {
  local n="$1" coeurs="${2:-}" s="${3:-$((duree_s + 60))}"
  local sur=()
  [ -z "$coeurs" ] || sur=(taskset -c "$coeurs")
  for _ in $(seq "$n"); do
    "${sur[@]}" timeout "$s" bash -c 'while :; do :; done' &
    boucles+=($!)
  done
}

# What the input hears: the tone at 0.2, a beep of 20 ms at 0.8 every 4 s (or every second), long
# enough for a run; one period repeated (both frequencies make whole cycles in it).
python3 - "$dossier/ton.wav" "$duree_s" "$bip_s" <<'PY'
import array, math, sys, wave
p = int(sys.argv[3]) * 44100
s = array.array("h", bytes(4 * p))
for i in range(p):
    v = 0.8 * math.sin(2 * math.pi * 3000 * i / 44100) if i < 882 else 0.2 * math.sin(2 * math.pi * 440 * i / 44100)
    s[2 * i] = s[2 * i + 1] = int(v * 32767)
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(s.tobytes() * -(-int(sys.argv[2]) // int(sys.argv[3])))
PY

cle="cle-de-la-mesure-du-casque-0123456789"
# One build's engine on its own server, with the headphones on. $1 label, $2 build, $3 its port, $4
# cores (none: any), $5 rafales for no stall, until the bursts end. Leaves the recording in
# $dossier/$label/enregistrement.raw (4 channels: the input's two, then the headphones'), the wall
# time of its start in debut, a wall time and the frames recorded by then in horloge and, for each
# stop, what was stopped, how long, and the wall time and the frames recorded so far at its start
# and at its end in arrets.
instance() {
  local label="$1" build="$2" port="$3" coeurs="${4:-}" mode="${5:-}"
  local ici="$dossier/$label"
  local sur=()
  [ -z "$coeurs" ] || sur=(taskset -c "$coeurs")
  rm -rf "$ici" && mkdir -p "$ici/run" "$ici/donnees" && chmod 700 "$ici/run" "$ici/donnees"
  printf 'autospawn = no\n' > "$ici/client.conf"
  printf 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\npcm.casque_retour { type asym; playback.pcm { type pulse; device "casque" } }\n' \
    > "$ici/.asoundrc"
  cat > "$ici/serveur.pa" <<PA
load-module module-native-protocol-unix socket=$ici/run/native auth-anonymous=1
load-module module-null-sink sink_name=tout rate=44100 channels=4 channel_map=front-left,front-right,rear-left,rear-right
load-module module-remap-sink sink_name=micro master=tout channels=2 master_channel_map=front-left,front-right channel_map=front-left,front-right remix=no
load-module module-remap-sink sink_name=casque master=tout channels=2 master_channel_map=rear-left,rear-right channel_map=front-left,front-right remix=no
PA
  (
    export HOME="$ici" XDG_RUNTIME_DIR="$ici/run" PULSE_CLIENTCONFIG="$ici/client.conf"
    export PULSE_SERVER="unix:$ici/run/native"
    "${sur[@]}" /usr/bin/pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
      --high-priority=no --log-target=file:"$ici/pulse.log" -F "$ici/serveur.pa" &
    local pulse=$!
    echo "$pulse" >> "$ici/pids"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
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
    echo "$moteur" >> "$ici/pids"
    date +%s.%N > "$ici/ton"
    "${sur[@]}" paplay --device=micro "$dossier/ton.wav" &
    local lecteur=$!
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
    date +%s.%N > "$ici/debut"
    "${sur[@]}" parec --device=tout.monitor --format=s16le --rate=44100 --channels=4 \
      --channel-map=front-left,front-right,rear-left,rear-right --latency-msec=20 --raw \
      > "$ici/enregistrement.raw" &
    local parec=$!
    : > "$ici/arrets"
    # Half a second past a beep of the input by the wall clock from the tone's start (its echo heard
    # before the stop unless the delay is longer), so that a later one tells the delay after it.
    attendre_bip() {
      python3 -c 'import sys, time; p = float(sys.argv[2]); t = time.time() - float(open(sys.argv[1]).read()); time.sleep((p + 0.5 - t % p) % p)' \
        "$ici/ton" "$bip_s"
    }
    trame() { echo $(($(stat -c %s "$ici/enregistrement.raw") / 8)); }
    # $1 what (moteur, serie, aide), $2 its process, $3 seconds.
    arreter() {
      local wa fa
      wa=$(date +%s.%N) fa=$(trame)
      kill -STOP "$2" || { echo "$label : $1 $2 absent" >&2; return 0; }
      sleep "$3"
      kill -CONT "$2" || true
      printf '%s %s %s %s %s %s\n' "$1" "$3" "$wa" "$fa" "$(date +%s.%N)" "$(trame)" >> "$ici/arrets"
    }
    # The headphones' helper: the process of the stream on the sink casque, one of the engine's session.
    aide_casque() {
      local p
      p=$(python3 -c '
import json, subprocess
j = lambda *a: json.loads(subprocess.run(["pactl", "-f", "json", "list"] + list(a), capture_output=True, text=True).stdout)
casque = [s["index"] for s in j("sinks") if s["name"] == "casque"]
print(" ".join(i["properties"].get("application.process.id", "") for i in j("sink-inputs") if i["sink"] in casque))' || true)
      if [ -n "$p" ] && [ "$(wc -w <<< "$p")" -eq 1 ] && pgrep -s "$moteur" | grep -qx "$p"; then echo "$p"; fi
    }
    sleep 1
    printf '%s %s\n' "$(date +%s.%N)" "$(trame)" > "$ici/horloge"
    echo oui > "$ici/pret"
    if [ "$mode" = rafales ]; then
      for _ in $(seq $((2 * duree_s))); do [ ! -e "$dossier/rafales" ] || break; sleep 0.5; done
    else
      sleep $((14 + trous_s))
      for s in "${arrets[@]}"; do
        attendre_bip; arreter moteur "$moteur" "$s"; sleep 4
      done
      for s in "${serie[@]}"; do
        attendre_bip; arreter serie "$moteur" "$s"; sleep 2
      done
      sleep 2
      for s in "${arrets_aide[@]}"; do
        aide=$(aide_casque)
        [ -n "$aide" ] || { echo "$label : pas d'aide du casque trouvée" >&2; continue; }
        attendre_bip; arreter aide "$aide" "$s"; sleep 4
      done
    fi
    sleep 2
    kill "$parec" "$lecteur" 2>/dev/null || true
    wait "$parec" "$lecteur" 2>/dev/null || true
    kill -TERM "$moteur" 2>/dev/null || true
    wait "$moteur" 2>/dev/null || true
    # Its helpers: its session, whose number is the engine's own (setsid).
    for _ in $(seq 50); do [ -n "$(pgrep -s "$moteur" || true)" ] || break; sleep 0.1; done
    for p in $(pgrep -s "$moteur" || true); do kill -9 "$p" 2>/dev/null || true; done
    kill -TERM "$pulse" 2>/dev/null || true
    wait "$pulse" 2>/dev/null || true
  )
}

# The figures of one recording. A stop is placed on the recording's clock by the frames recorded when
# it began and ended: the recorder writes them within its latency (20 ms, more on a loaded machine),
# so the stop's own silence starts at or after that point and, unless the lead covered the whole
# stop, before its end plus that slack.
analyser() {
  python3 - "$1" "$2" "$trous_s" "$bip_s" "${3:-}" <<'PY'
import array, bisect, re, statistics, sys
ici, etiquette, trous_s = sys.argv[1], sys.argv[2], float(sys.argv[3])
fenetre = 2.0 if sys.argv[4] == "4" else 0.95
rafales = [float(x) for x in open(sys.argv[5]).read().split()] if sys.argv[5] else None
brut = array.array("h", open(ici + "/enregistrement.raw", "rb").read())
e, c = brut[0::4], brut[2::4]
n = min(len(e), len(c))
T = 44100
arrets = []  # (what, seconds, start, end) on the recording's clock
for l in open(ici + "/arrets"):
    m = l.split()
    arrets.append((m[0], m[1], int(m[3]) / T, int(m[5]) / T))
# Runs of exact silence of the headphones, 64 frames or more, while the input sounds (found as runs
# of zero bytes, then brought to whole frames).
silences = []
for m in re.finditer(rb"\x00{127,}", c[:n].tobytes()):
    i, j = (m.start() + 1) // 2, m.end() // 2
    if j - i >= 64 and any(e[k] != 0 for k in range(i, min(j, i + 64))):
        silences.append((i / T, (j - i) / T))
def dire_trous(trous, compte, quand):
    print("%s : %d trous en %.0f s %s, soit %.1f par 100 s%s" % (etiquette, len(trous), compte, quand, 100 * len(trous) / max(compte, 1e-9),
          " (" + ", ".join("%.0f ms" % (1000 * d) for t, d in trous[:30]) + (", …" if len(trous) > 30 else "") + ")" if trous else ""))
premier_arret = arrets[0][2] if arrets else n / T
if not rafales:
    fin = min(15 + trous_s, premier_arret)
    dire_trous([s for s in silences if 15 <= s[0] < fin], fin - 15, "avant tout arrêt")
# Beeps: the input above 0.5, its echo in the headphones (volume 50 %) above 0.25 within 2 s (within
# the period when a beep comes every second); looked for by blocks, then sample by sample in a block
# that holds one.
def bips(x, seuil):
    s, t, i = seuil * 32767, [], 0
    while i < n:
        b = x[i:min(i + 256, n)]
        if max(b) < s and min(b) > -s:
            i += 256
            continue
        k = next(k for k in range(len(b)) if abs(b[k]) >= s)
        t.append((i + k) / T)
        i += k + T // 2
    return t
entree, casque = bips(e, 0.5), bips(c, 0.25)
retards = []  # (when the beep went in, delay in ms)
for t in entree:
    k = bisect.bisect_right(casque, t)
    if k < len(casque) and casque[k] < t + fenetre:
        retards.append((t, 1000 * (casque[k] - t)))
virgule = lambda x: x.replace(".", ",")
if rafales:
    # The bursts' wall times on the recording's clock, by the frames it held at a known wall time.
    mur, trames = (float(x) for x in open(ici + "/horloge").read().split())
    r0, r1 = (w - mur + trames / T for w in rafales)
    calme = [d for t, d in retards if r0 - 30 <= t < r0]
    if not calme:
        print("%s : retard au calme : pas de mesure" % etiquette)
        sys.exit()
    ref = statistics.median(calme)
    print("%s : retard au calme %.0f ms (médiane des %d bips des 30 s avant les rafales)" % (etiquette, ref, len(calme)))
    m_n = max(1, round((r1 - r0) / 60))
    minutes = [[d for t, d in retards if r0 + 60 * m <= t < (r0 + 60 * (m + 1) if m + 1 < m_n else r1)] for m in range(m_n)]
    print("%s : retard médian par minute de rafales : %s ms" % (etiquette, ", ".join("%.0f" % statistics.median(l) if l else "?" for l in minutes)))
    suite = [d for t, d in retards if r0 + 60 <= t < r1]
    if suite:
        dedans = sum(abs(d - ref) <= 60 for d in suite)
        print("%s : après la première minute, %d %% des %d retards à 60 ms ou moins du retard au calme, au plus %+.0f ms au-dessus" %
              (etiquette, round(100 * dedans / len(suite)), len(suite), max(suite) - ref))
    dire_trous([s for s in silences if r0 <= s[0] < r1], r1 - r0, "de rafales")
def mesurer(a, b, retour_avant, suivant):
    # The stop's own silence: the one that covers its start, else the one that starts nearest after
    # it; the headphones' return is read at its end (at the stop's end when there is none). Before:
    # the beeps of the 10 s before whose echo was heard before the stop, from a second after the
    # previous stop's return; after: the first beep a second after the return, its echo heard
    # before the next stop.
    pres = [s for s in silences if s[0] <= a < s[0] + s[1] or a - 0.02 <= s[0] < b + 0.3]
    propre = min(pres, key=lambda s: max(0.0, s[0] - a)) if pres else None
    f0 = max(b, propre[0] + propre[1]) if propre else b
    autres = [s for s in silences if s != propre and a - 0.02 <= s[0] < f0 + 2.0]
    av = [d for t, d in retards if max(a - 10, retour_avant + 1.0) <= t and t + d / 1000 < a]
    ap = [(t, d) for t, d in retards if f0 + 1.0 <= t and t + d / 1000 < suivant]
    return propre, f0, autres, statistics.median(av) if av else None, ap[0] if ap else None
def dire_autres(autres, f0):
    longs = [s for s in autres if s[1] >= 0.03]
    texte = ", ".join("%.0f ms à %+.2f s" % (1000 * d, t - f0) for t, d in longs) if longs else "aucun de 30 ms ou plus"
    courts = [s for s in autres if s[1] < 0.03]
    if courts:
        texte += " (%d plus courts : %s ms)" % (len(courts), ", ".join("%.0f" % (1000 * d) for t, d in courts))
    return texte
retour, serie = -1e9, []
for k, (quoi, duree, a, b) in enumerate(arrets):
    suivant = arrets[k + 1][2] if k + 1 < len(arrets) else n / T
    propre, f0, autres, av, ap = mesurer(a, b, retour, suivant)
    retour = f0
    if quoi == "serie":
        serie.append((duree, propre, f0, autres, av, ap))
        continue
    texte = ("silence de %.0f ms" % (1000 * propre[1]) if propre else "pas de silence") + ", puis " + dire_autres(autres, f0)
    if av is not None and ap:
        texte += " ; retard %.0f ms avant -> %.0f ms à +%.1f s (%+.0f ms)" % (av, ap[1], ap[0] - f0, ap[1] - av)
    else:
        texte += " ; retard : pas de mesure"
    print("%s : arrêt %sde %s s : %s" % (etiquette, "de l'aide du casque " if quoi == "aide" else "", virgule(duree), texte))
if serie:
    av = serie[0][4]
    texte = "silences de " + ", ".join("%.0f" % (1000 * p[1]) if p else "0" for _, p, _, _, _, _ in serie) + " ms"
    texte += ", puis " + ("; ".join("après le %d : %s" % (i + 1, dire_autres(au, f0))
                                    for i, (_, _, f0, au, _, _) in enumerate(serie) if au) or "aucun autre")
    apres = [x[5][1] if x[5] else None for x in serie]
    texte += " ; retard %s ms avant le premier -> %s ms" % ("%.0f" % av if av is not None else "?", ", ".join("%.0f" % d if d is not None else "?" for d in apres))
    if av is not None and None not in apres:
        ecart = max(apres, key=lambda d: abs(d - av)) - av
        texte += ", %s 20 ms (au plus %+.0f ms)" % ("dans les" if abs(ecart) <= 20 else "hors des", ecart)
    print("%s : %d arrêts du moteur de %s s à la suite : %s" % (etiquette, len(serie), ", ".join(virgule(x[0]) for x in serie), texte))
PY
}

# The bursts: once every build's recording runs (15 s to settle, then 30 s calm for its own calm
# delay), 16 busy loops on the cores given for 2 s every 15 s, for the minutes asked; the wall
# times of the first burst and of the end left in $dossier/rafales, which ends the instances.
rafales() {
  local debut_r
  for _ in $(seq 240); do
    [ "$(cat "$dossier"/B*/pret 2>/dev/null | wc -l)" -lt "${#builds[@]}" ] || break
    sleep 0.5
  done
  sleep 45
  debut_r=$(date +%s.%N)
  charge_vue=$(cut -d' ' -f1 /proc/loadavg)
  for _ in $(seq $((4 * minutes))); do
    lancer_boucles 16 "$1" 2
    sleep 15
    finir_boucles
  done
  echo "$debut_r $(date +%s.%N)" > "$dossier/rafales"
}

for prise in $(seq "$prises"); do
  for charge in "${charges[@]}"; do
    coeurs=""
    case "$charge" in
      calme) ;;
      boucles[0-9]*) lancer_boucles "${charge#boucles}" ;;
      trois8|trois16|rafales)
        [ -n "$trois_coeurs" ] || { echo "moins de trois cœurs pour $charge" >&2; exit 2; }
        coeurs="$trois_coeurs"
        [ "$charge" = rafales ] || lancer_boucles "${charge#trois}" "$coeurs" ;;
      *) echo "charge inconnue : $charge" >&2; exit 2 ;;
    esac
    # Free ports on 127.0.0.1, one per build, all held open until each is known so that they differ.
    read -r -a ports <<< "$(python3 -c '
import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s:
    x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))' "${#builds[@]}")"
    rm -f "$dossier/rafales" "$dossier"/B*/pret
    pids=()
    for k in "${!builds[@]}"; do
      instance "B$k" "${builds[$k]}" "${ports[$k]}" "$coeurs" "$charge" & pids+=($!)
    done
    if [ "$charge" = rafales ]; then
      rafales "$coeurs"
    else
      sleep 30
      charge_vue=$(cut -d' ' -f1 /proc/loadavg)
    fi
    wait "${pids[@]}" || true
    charge_fin=$(cut -d' ' -f1 /proc/loadavg)
    finir_boucles
    echo "== prise $prise, $charge, charge du système $charge_vue à $charge_fin"
    r=""
    [ "$charge" != rafales ] || r="$dossier/rafales"
    for k in "${!builds[@]}"; do analyser "$dossier/B$k" "${builds[$k]}" "$r"; done
  done
done
