// The sound panel: the live sound's source and gain, its level meters (dBFS, with peak hold)
// drawn from the meter messages, the machine's inputs probed while the panel is shown, the
// headphones, and the ambiance reading where the engine publishes it.
// Contract: principal.js (what `contexte` holds).
import { el, zoneMessage, sondage, ligneDuVolet } from "./outils.js";

const PLANCHER_DB = -60;
const TENUE_MS = 1500;       // peak hold
const CHUTE_DB_S = 20;       // how fast a held peak falls after its hold
const PERIODE_MS = 2000;     // /api/stream, for the settings, the inputs and the headphones
const AMBIANCES = { silence: "silence", parole: "parole", chant: "chant", speech: "parole", singing: "chant" };
// While the detector prepares, before it has a reason to give.
const INDISPONIBLE = "Détection parole / chant indisponible";
// The reason the engine gives an input whose opening never answered.
const NE_REPOND_PAS = "ne répond pas";
// How long a gesture's value is shown at most while the engine's state does not show it yet.
const ATTENTE_MS = 15000;
// A selector's arrow and borders beside its text, in pixels.
const FLECHE_PX = 30;

// The engine's gain is a linear factor (1 leaves the sound as it is); the operator sets it in dB.
const GAIN_MIN_DB = -40;
const versLineaire = (db) => (db <= GAIN_MIN_DB ? 0 : Math.round(10 ** (db / 20) * 10000) / 10000);
const versDb = (g) => (g <= 10 ** (GAIN_MIN_DB / 20) ? GAIN_MIN_DB : Math.round(20 * Math.log10(g) * 10) / 10);
const fraction = (db) => Math.max(0, Math.min(1, (db - PLANCHER_DB) / -PLANCHER_DB));
const dbTexte = (db) => (db <= -99 ? "−∞" : db.toFixed(1).replace(".", ",").replace("-", "−")) + " dBFS";

// The engine takes a camera's sound only from an RTSP address: a book camera of that kind, or the
// configuration's camera (id −1) when the engine describes its source as a network camera.
const ADRESSE_SON = /^rtsps?:\/\//i;
function sonPossible(c, carnet, record) {
  if (c.id === -1) return /^Caméra réseau \(rtsps?:\/\//i.test(String((record && record.source_label) || ""));
  const e = carnet.find((x) => x.id === c.id);
  return !!e && e.kind === "rtsp" && ADRESSE_SON.test(String(e.url || ""));
}

export function monter(racine, contexte) {
  let statut = null;
  let signatureEntrees = "";
  let signatureSorties = "";
  // The source's fields changed by the operator and not applied yet: no reading overwrites them.
  const modifies = new Set();
  let signatureCameras = "";
  let carnet = [];  // /api/cameras: the book's kinds and addresses
  const cretes = [0, 1, 2].map(() => ({ db: -100, t: 0 }));

  const source = el("select", { id: "son-source" });
  const peripherique = el("select", { id: "son-peripherique" });
  const camera = el("select", { id: "son-camera" });
  const gain = el("input", { id: "son-gain", type: "number", step: "0.5", min: String(GAIN_MIN_DB), max: "24" });
  const retard = el("input", { id: "son-retard", type: "number", step: "10", min: "0", max: "2000" });
  const appliquer = el("button", { type: "button", id: "son-appliquer", textContent: "Appliquer" });
  const { element: message, dire } = zoneMessage("son");
  const etatSource = el("p", { id: "son-etat", className: "son__etat" });
  // The input as it comes in, then the two channels as they leave (read while the live or the
  // headphones take the sound).
  const NOMS = ["Entrée", "Sortie gauche", "Sortie droite"];
  const COURTS = ["E", "G", "D"];
  const barres = [0, 1, 2].map((i) => {
    const niveau = el("div", { className: "son__niveau" });
    const crete = el("div", { className: "son__crete" });
    const valeur = el("span", { className: "son__valeur", id: "son-valeur-" + i });
    const piste = el("div", { className: "son__piste", role: "meter", "aria-label": NOMS[i],
      "aria-valuemin": String(PLANCHER_DB), "aria-valuemax": "0" }, niveau, crete);
    return { piste, niveau, crete, valeur };
  });
  const echelle = el("div", { className: "son__echelle" });
  for (const d of [0, -6, -12, -18, -24, -36, -48, -60]) {
    const g = el("span", { textContent: String(d) });
    g.style.left = fraction(d) * 100 + "%";
    echelle.append(g);
  }
  const entrees = el("ul", { id: "son-entrees", className: "son__entrees" });
  const ambiance = el("p", { id: "son-ambiance", className: "son__ambiance" });
  const casqueActif = el("input", { id: "son-casque-actif", type: "checkbox" });
  const casqueVolume = el("input", { id: "son-casque-volume", type: "range", min: "0", max: "100", step: "1" });
  const casquePeripherique = el("select", { id: "son-casque-peripherique" });
  const casqueEtat = el("p", { id: "son-casque-etat", className: "son__etat", "aria-live": "polite" });

  for (const [v, t] of [["silence", "Silence"], ["peripherique", "Entrée de la machine"], ["camera", "Son d'une caméra"]])
    source.append(el("option", { value: v, textContent: t }));
  const champ = (texte, c) => el("label", { className: "son__champ" }, el("span", { textContent: texte }), c);
  const blocPeripherique = champ("Entrée", peripherique);
  const blocCamera = champ("Caméra", camera);
  const aideCamera = el("p", { className: "son__aide", id: "son-camera-aide", textContent: "Seules les caméras réseau (RTSP) transmettent leur son." });
  racine.append(
    el("h2", { textContent: "Son du direct" }),
    el("div", { className: "son__ligne" }, champ("Source", source), blocPeripherique, blocCamera,
      champ("Gain (dB)", gain), champ("Retard (ms)", retard), appliquer),
    aideCamera, message, etatSource,
    el("div", { className: "son__vumetres" },
      ...barres.map((b, i) => el("div", { className: "son__canal", title: NOMS[i] }, el("span", { textContent: COURTS[i] }), b.piste, b.valeur)),
      echelle),
    ambiance,
    el("h3", { textContent: "Entrées de la machine" }), entrees,
    el("h3", { textContent: "Casque" }),
    el("div", { className: "son__ligne" },
      el("label", { className: "son__champ son__champ--case" }, casqueActif, el("span", { textContent: "Écoute au casque" })),
      champ("Sortie", casquePeripherique), champ("Volume", casqueVolume)),
    casqueEtat,
  );

  const montrerChoix = () => {
    blocPeripherique.hidden = source.value !== "peripherique";
    blocCamera.hidden = source.value !== "camera";
    aideCamera.hidden = source.value !== "camera";
  };
  source.addEventListener("change", montrerChoix);

  // What a gesture sent stays shown until a reading of the engine's state shows it: the reading
  // just after it may still hold the state before. Each group of controls is what one member of
  // a command sets, with how a reading (/api/stream's audio and casque) shows it.
  const choixDe = (index, nom) => (index === null || index === undefined ? null : nom || index);
  const cleEntree = (src, index, nom, cam) => JSON.stringify([src || "silence",
    src === "peripherique" ? choixDe(index, nom) : null, src === "camera" ? cam ?? null : null]);
  // `perdu`: what the message line says when a command lost in a link cut left the state as it was.
  const SON_PERDU = "Liaison coupée : le réglage du son n'a pas été appliqué.";
  const CASQUE_PERDU = "Liaison coupée : le casque n'a pas changé.";
  const GROUPES = {
    entree: { controles: [source, peripherique, camera], perdu: SON_PERDU,
      lire: (a) => cleEntree(a.source, a.peripherique, nomSauve(a), a.camera) },
    gain: { controles: [gain], perdu: SON_PERDU, lire: (a) => JSON.stringify(a.gain ?? null) },
    retard: { controles: [retard], perdu: SON_PERDU, lire: (a) => JSON.stringify(a.retard_ms ?? null) },
    sortie: { controles: [casquePeripherique], perdu: CASQUE_PERDU,
      lire: (a, c) => JSON.stringify(choixDe(c.peripherique, nomSauve(c))) },
    actif: { controles: [casqueActif], perdu: CASQUE_PERDU, lire: (a, c) => JSON.stringify(!!c.active) },
    volume: { controles: [casqueVolume], perdu: CASQUE_PERDU, lire: (a, c) => JSON.stringify(c.volume ?? null) },
  };
  const lireGroupe = (g, s) => (s ? GROUPES[g].lire(s.audio || {}, s.casque || {}) : null);
  // groupe → { envoye, anciens: the states it replaces, jusqua, coupe: the link went during the
  // wait, refus and retour: the reading after which the engine's state is its answer (after a
  // refusal, after the link came back) }
  const attentes = new Map();
  let lectures = 0;  // readings of /api/stream started
  let etatLien = null;
  function attendre(g, envoye) {
    const avant = attentes.get(g);
    attentes.set(g, { envoye, anciens: avant ? [...avant.anciens, avant.envoye] : [lireGroupe(g, statut)],
      jusqua: performance.now() + ATTENTE_MS, coupe: false, refus: Infinity, retour: Infinity });
  }
  // A reading that shows what was sent, or a state it did not replace (another page's), ends the
  // wait; so do the first reading after an error of the sound and a long silence of the engine.
  // The first reading after the link came back ends it too: what was sent as the link went may
  // never have reached the engine, which is then said. A wait the link went during, or whose
  // bound comes while it is down, goes on past its bound until then, however long the cut: only
  // that reading can tell.
  function suivre(s, numero) {
    const t = performance.now();
    let perdu = "";
    for (const [g, w] of attentes) {
      const vu = lireGroupe(g, s);
      const echue = t > w.jusqua && !w.coupe && etatLien === "ouvert";
      if (vu === w.envoye || !w.anciens.includes(vu) || echue || numero > w.refus) attentes.delete(g);
      else if (numero > w.retour) {
        attentes.delete(g);
        perdu = perdu || GROUPES[g].perdu;
      }
    }
    if (perdu) dire(perdu, true);
  }
  const enAttente = (c) => [...attentes.keys()].some((g) => GROUPES[g].controles.includes(c));

  appliquer.addEventListener("click", () => {
    const m = {};
    // The pick goes only when the operator changed it: a gain or a delay applied alone leaves
    // the engine its pick, whatever this page last read of it.
    const choixChange = [source, peripherique, camera].some((c) => modifies.has(c));
    if (choixChange) {
      m.source = source.value;
      const choix = peripherique.selectedOptions[0];
      if (source.value === "peripherique" && choix && choix.value !== "") {
        m.peripherique = Number(choix.dataset.index);
        if (choix.dataset.nom) m.nom_peripherique = choix.dataset.nom;
      }
      if (source.value === "camera" && camera.value !== "") m.camera = Number(camera.value);
    }
    const g = Number(gain.value);
    if (gain.value !== "" && Number.isFinite(g)) m.gain = versLineaire(g);
    const r = Number(retard.value);
    if (retard.value !== "" && Number.isFinite(r)) m.retard_ms = Math.round(r);
    if (contexte.envoyer("set_audio", m) === false) return dire("Liaison coupée : rien n'a été envoyé.", true);
    const a = (statut && statut.audio) || {};
    if (choixChange) {
      const index = "peripherique" in m ? m.peripherique : a.peripherique;
      const nom = "peripherique" in m ? m.nom_peripherique : nomSauve(a);
      attendre("entree", cleEntree(m.source, index, nom, "camera" in m ? m.camera : a.camera));
    }
    if ("gain" in m) attendre("gain", JSON.stringify(m.gain));
    if ("retard_ms" in m) attendre("retard", JSON.stringify(m.retard_ms));
    modifies.clear();
    dire("Réglage du son envoyé…");
    lecture.maintenant();
  });

  const envoyerCasque = (groupe, m, envoye) => {
    if (contexte.envoyer("set_casque", m) === false) return dire("Liaison coupée : le casque n'a pas changé.", true);
    attendre(groupe, JSON.stringify(envoye));
    lecture.maintenant();
  };
  casqueActif.addEventListener("change", () => envoyerCasque("actif", { active: casqueActif.checked }, casqueActif.checked));
  casqueVolume.addEventListener("change", () => {
    const v = Number(casqueVolume.value);
    envoyerCasque("volume", { volume: v }, v);
  });
  casquePeripherique.addEventListener("change", () => {
    titrer(casquePeripherique);
    const o = casquePeripherique.selectedOptions[0];
    if (!o || o.value === "") return envoyerCasque("sortie", { peripherique: -1 }, null);
    const m = { peripherique: Number(o.dataset.index), nom_peripherique: o.dataset.nom };
    envoyerCasque("sortie", m, choixDe(m.peripherique, m.nom_peripherique));
  });

  // Only the lines the engine marks as the live sound's: other panels' lines stay theirs. An
  // error among them may be the refusal of what was sent: the engine's state read after it is
  // its answer, shown whatever it holds.
  contexte.journal.surNouvelles((nouvelles) => {
    for (const n of nouvelles) {
      if (!ligneDuVolet(n, "son")) continue;
      dire(String(n.msg || ""), n.level === "error");
      if (n.level !== "error" || !attentes.size) continue;
      for (const w of attentes.values()) w.refus = Math.min(w.refus, lectures);
      lecture.maintenant();
      lecture.bientot(500);
    }
  });

  const libre = (c) => document.activeElement !== c && !modifies.has(c) && !enAttente(c);
  // What a selector shows, by the device's name where its option has one: a list numbered afresh
  // puts another device at the same index.
  const tenu = (select) => {
    const o = select.selectedOptions[0];
    return o ? { valeur: o.value, nom: o.dataset.nom } : null;
  };
  // A selector rebuilt keeps what it showed while it is not free; else (or when that is gone) the
  // engine's value.
  function montrer(select, garde, valeur) {
    if (!libre(select) && garde) {
      const o = [...select.options].find((x) => (garde.nom !== undefined ? x.dataset.nom === garde.nom : x.value === garde.valeur));
      if (o) {
        select.value = o.value;
        return;
      }
    }
    if (valeur !== null) select.value = valeur;
  }
  for (const c of [source, peripherique, camera, gain, retard]) {
    c.addEventListener("input", () => modifies.add(c));
    c.addEventListener("change", () => modifies.add(c));
  }
  for (const c of [peripherique, camera]) c.addEventListener("change", () => titrer(c));

  // A device's name as shown: its control characters escaped, as the log writes them (the library
  // names devices as it likes, a TAB included); the name itself is what a pick sends.
  const CONTROLE = /[\u0000-\u001f\u007f]/g;
  const ECHAPPES = { "\t": "\\t", "\n": "\\n", "\r": "\\r" };
  const lisible = (t) => String(t).replace(CONTROLE, (c) => ECHAPPES[c] || "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));

  // An option showing a name and its mark: the name is what a narrow panel shortens, never the
  // mark.
  function option(valeur, libelle, marque = "") {
    libelle = lisible(libelle);
    const o = el("option", { value: valeur, textContent: libelle + marque });
    o.dataset.libelle = libelle;
    o.dataset.marque = marque;
    return o;
  }

  // A long name shortened at its end so the selector keeps within the panel, its mark whole after
  // it; the whole text on hover. Measured in the selector's own font, again when the panel's width
  // changes (none while the tab is hidden: done once it is shown).
  const regle = document.createElement("canvas").getContext("2d");
  function raccourci(texte, place) {
    const largeur = (t) => regle.measureText(t).width;
    if (largeur(texte) <= place) return texte;
    const c = Array.from(texte);
    let bas = 0;
    let haut = c.length - 1;
    while (bas < haut) {
      const k = Math.ceil((bas + haut) / 2);
      if (largeur(c.slice(0, k).join("") + "…") <= place) bas = k;
      else haut = k - 1;
    }
    return c.slice(0, bas).join("").trimEnd() + "…";
  }
  function titrer(select) {
    const o = select.selectedOptions[0];
    const titre = (o && o.title) || "";
    if (select.title !== titre) select.title = titre;
  }
  function ajuster(select) {
    const cadre = getComputedStyle(racine);
    const style = getComputedStyle(select);
    const px = (v) => parseFloat(v) || 0;
    const place = racine.clientWidth - px(cadre.paddingLeft) - px(cadre.paddingRight) - px(style.paddingLeft)
      - px(style.paddingRight) - FLECHE_PX;
    if (!(place > 0)) return;
    regle.font = style.font;
    for (const o of select.options) {
      const libelle = o.dataset.libelle;
      if (libelle === undefined) continue;
      const marque = o.dataset.marque || "";
      const texte = raccourci(libelle, place - regle.measureText(marque).width) + marque;
      if (o.textContent !== texte) o.textContent = texte;
      const titre = texte === libelle + marque ? "" : libelle + marque;
      if (o.title !== titre) o.title = titre;
    }
    titrer(select);
  }
  let largeurVue = -1;
  new ResizeObserver(() => {
    if (racine.clientWidth === largeurVue) return;
    largeurVue = racine.clientWidth;
    for (const s of [peripherique, camera, casquePeripherique]) ajuster(s);
  }).observe(racine);

  // The devices listed, each option holding the index and the name it is picked by (the engine's
  // name for that index); the saved pick's option holds the saved index and name, so that
  // applying it again never changes the pick. Known by its name, it stays shown where the list no
  // longer has it: marked absent, not choosable, never as the device now standing at its index.
  // Where no list could be read, the pick is shown by its name alone: nothing says it is gone.
  const ABSENTE = "absente";
  const HORS_LISTE = "hors-liste";
  const nomsDe = (p) => [p.nom, ...(Array.isArray(p.variantes) ? p.variantes.map((v) => v.nom) : [])];
  function nomA(p) {
    const v = Array.isArray(p.variantes) ? p.variantes.find((x) => x.index === p.index) : null;
    const n = v ? v.nom : p.nom;
    return typeof n === "string" ? n : "";
  }
  function optionsAppareils(liste, index, nom, marque, lue) {
    const sauve = index !== null && index !== undefined ? liste.find((p) => nom && nomsDe(p).includes(nom)) : undefined;
    const options = liste.map((p) => {
      const o = option(String(p.index), String(p.nom), marque(p));
      o.dataset.index = String(p === sauve ? index : p.index);
      o.dataset.nom = p === sauve ? nom : nomA(p);
      return o;
    });
    if (nom && index !== null && index !== undefined && !sauve) {
      const o = lue ? option(ABSENTE, nom, " (absente)") : option(HORS_LISTE, nom);
      o.disabled = lue;
      o.dataset.index = String(index);
      o.dataset.nom = nom;
      options.push(o);
    }
    return options;
  }
  // The option of the saved pick: by its name once it has one, else by its index.
  function valeurChoisie(liste, index, nom, lue) {
    if (index === null || index === undefined) return null;
    if (!nom) return String(index);
    const p = liste.find((x) => nomsDe(x).includes(nom));
    return p ? String(p.index) : lue ? ABSENTE : HORS_LISTE;
  }
  const nomSauve = (o) => (o && typeof o.nom_peripherique === "string" ? o.nom_peripherique : "");

  function rendreStatut() {
    const s = statut;
    if (!s) return;
    const a = s.audio || {};
    const liste = Array.isArray(a.peripheriques) ? a.peripheriques : [];
    // A list is read once it holds a device and its last reading did not fail: before, and while
    // the library does not answer, nothing tells the pick is gone.
    const entreesLues = liste.length > 0 && !(typeof a.entrees_erreur === "string" && a.entrees_erreur);
    const entreeChoisie = valeurChoisie(liste, a.peripherique, nomSauve(a), entreesLues);
    const sig = JSON.stringify([liste.map((p) => [p.index, nomsDe(p), !!p.defaut]), a.peripherique, nomSauve(a), entreesLues]);
    if (sig !== signatureEntrees) {
      signatureEntrees = sig;
      const garde = tenu(peripherique);
      peripherique.replaceChildren(...optionsAppareils(liste, a.peripherique, nomSauve(a),
        (p) => (p.defaut ? " (par défaut)" : ""), entreesLues));
      ajuster(peripherique);
      montrer(peripherique, garde, entreeChoisie);
    }
    // The headphones go to an output: the engine lists the machine's outputs with them.
    const c = s.casque || {};
    const sorties = Array.isArray(c.sorties) ? c.sorties : [];
    const sortiesLues = sorties.length > 0;
    const sortieChoisie = valeurChoisie(sorties, c.peripherique, nomSauve(c), sortiesLues) ?? "";
    const sigS = JSON.stringify([sorties.map((p) => [p.index, nomsDe(p)]), c.peripherique, nomSauve(c)]);
    if (sigS !== signatureSorties) {
      signatureSorties = sigS;
      const garde = tenu(casquePeripherique);
      casquePeripherique.replaceChildren(el("option", { value: "", textContent: "Sortie par défaut" }),
        ...optionsAppareils(sorties, c.peripherique, nomSauve(c), () => "", sortiesLues));
      ajuster(casquePeripherique);
      montrer(casquePeripherique, garde, sortieChoisie);
    }
    const record = contexte.record();
    const nomCam = (c) => c.nom || c.name || "Caméra " + c.id;
    const cams = contexte.cameras().filter((c) => sonPossible(c, carnet, record));
    // The saved choice the engine cannot take stays readable, not choosable.
    const choisie = a.camera === null || a.camera === undefined ? null : Number(a.camera);
    const refusee = choisie !== null && !cams.some((c) => c.id === choisie)
      ? contexte.cameras().find((c) => c.id === choisie) || { id: choisie } : null;
    const sigC = JSON.stringify([cams.map((c) => [c.id, nomCam(c)]), refusee && [refusee.id, nomCam(refusee)]]);
    if (sigC !== signatureCameras) {
      signatureCameras = sigC;
      const options = cams.map((c) => option(String(c.id), String(nomCam(c))));
      if (refusee) {
        const o = option(String(refusee.id), String(nomCam(refusee)), " (sans son possible)");
        o.disabled = true;
        options.push(o);
      }
      if (!cams.length) options.unshift(el("option", { value: "", disabled: true, textContent: "Aucune caméra réseau (RTSP) ouverte" }));
      const garde = tenu(camera);
      camera.replaceChildren(...options);
      ajuster(camera);
      montrer(camera, garde, choisie !== null ? String(choisie) : null);
      if (!camera.value && cams.length) camera.value = String(cams[0].id);
    }
    if (libre(source)) source.value = a.source || "silence";
    if (libre(peripherique) && entreeChoisie !== null) peripherique.value = entreeChoisie;
    if (libre(camera) && a.camera !== null && a.camera !== undefined) camera.value = String(a.camera);
    if (libre(gain) && typeof a.gain === "number") gain.value = String(versDb(a.gain));
    if (libre(retard) && typeof a.retard_ms === "number") retard.value = String(a.retard_ms);
    montrerChoix();
    rendreEntrees(dernierVu);
    rendreEtatSource();
    if (libre(casqueActif)) casqueActif.checked = !!c.active;
    if (libre(casqueVolume) && typeof c.volume === "number") casqueVolume.value = String(c.volume);
    if (libre(casquePeripherique)) casquePeripherique.value = sortieChoisie;
    for (const x of [peripherique, camera, casquePeripherique]) titrer(x);
    rendreEtatCasque(c);
  }

  // What the headphones do, as the engine says it: its error while there is one, that they play.
  function rendreEtatCasque(c) {
    const erreur = typeof c.erreur === "string" ? c.erreur : "";
    const texte = erreur ? erreur : c.actif ? "Écoute au casque en cours." : "";
    if (casqueEtat.textContent !== texte) casqueEtat.textContent = texte;
    casqueEtat.hidden = !texte;
    casqueEtat.classList.toggle("son__etat--erreur", !!erreur);
  }

  // The source's state; while an input that never answered holds the sound library, the engine's
  // one sentence for the other inputs and the choice of a source, in its place.
  function rendreEtatSource() {
    const a = (statut && statut.audio) || {};
    const tenue = typeof dernierVu.tenue === "string" && dernierVu.tenue ? dernierVu.tenue : null;
    etatSource.textContent = tenue ? tenue.charAt(0).toUpperCase() + tenue.slice(1) + "."
      : a.erreur ? "Source en erreur : " + a.erreur
      : a.source === "silence" ? "Aucun son envoyé (silence)." : a.actif ? "Source ouverte." : "Source en ouverture…";
    etatSource.classList.toggle("son__etat--erreur", !!(tenue || a.erreur));
  }

  // The probe's list: one line per input, its level or its refusal.
  let signatureNiveaux = "";
  let dernierVu = {};
  function rendreEntrees(vu) {
    dernierVu = vu;
    const a = (statut && statut.audio) || {};
    const liste = Array.isArray(a.peripheriques) ? a.peripheriques : [];
    const niveaux = vu.niveaux || {}, refus = vu.refus || {};
    const lignes = liste.map((p) => {
      const db = niveaux[String(p.index)];
      const r = refus[String(p.index)];
      // An input whose driver never answered is said as the engine says it, not as a refusal.
      const t = r === NE_REPOND_PAS ? r : r ? "refusée : " + r : typeof db === "number" ? dbTexte(Math.round(db)) : "—";
      return [p.index, p.nom, t];
    });
    // A reading of the list that failed keeps the list read before; it is said, not taken for none.
    const erreur = typeof a.entrees_erreur === "string" && a.entrees_erreur ? a.entrees_erreur : null;
    const sig = JSON.stringify([lignes, erreur]);
    if (sig === signatureNiveaux) return;
    signatureNiveaux = sig;
    entrees.replaceChildren(...lignes.map(([i, nom, t]) =>
      // The space keeps the two apart in the text as read aloud or copied, too.
      el("li", { "data-index": String(i) }, el("span", { className: "son__entree-nom", textContent: lisible(nom) }), " ",
        el("span", { className: "son__entree-niveau", textContent: t }))));
    if (erreur) entrees.append(el("li", { className: "son__entrees-vide son__etat--erreur", textContent: "Les entrées son n'ont pas pu être lues : " + erreur + "." }));
    else if (!lignes.length) entrees.append(el("li", { className: "son__entrees-vide", textContent: "Aucune entrée son trouvée sur cette machine (micro, carte son)." }));
  }

  contexte.surVu((vu) => {
    if (!contexte.onglet.visible() || !vu) return;
    const canaux = Array.isArray(vu.canaux) ? vu.canaux : [];
    const gauche = typeof canaux[0] === "number" ? canaux[0] : -100;
    const niveaux = [typeof vu.entree === "number" ? vu.entree : -100, gauche, typeof canaux[1] === "number" ? canaux[1] : gauche];
    const maintenant = performance.now();
    barres.forEach((b, i) => {
      const db = niveaux[i];
      const c = cretes[i];
      const tombe = c.db - Math.max(0, maintenant - c.t - TENUE_MS) / 1000 * CHUTE_DB_S;
      if (db >= tombe) { c.db = db; c.t = maintenant; } else if (maintenant - c.t > TENUE_MS) { c.db = tombe; c.t = maintenant - TENUE_MS; }
      b.niveau.style.width = fraction(db) * 100 + "%";
      b.crete.style.left = fraction(c.db) * 100 + "%";
      b.valeur.textContent = dbTexte(db);
      b.valeur.dataset.db = String(db);
      b.piste.setAttribute("aria-valuenow", String(Math.round(db)));
      b.piste.classList.toggle("son__piste--sature", db > -1);
    });
    rendreEntrees(vu);
    if (statut) rendreEtatSource();
  });

  // A detector without its classifier still publishes a state, "silence" by level alone: it
  // is read only while the detection is available, its reason otherwise.
  contexte.surRecord((r) => {
    const a = r && r.ambiance;
    const indisponible = a && typeof a === "object" && a.disponible === false;
    const nom = a && (typeof a === "string" ? a : a.etat || a.classe || a.genre);
    const texte = indisponible ? String(a.raison || "") || INDISPONIBLE
      : nom ? "Ambiance : " + (AMBIANCES[nom] || nom) : "";
    if (ambiance.textContent !== texte) ambiance.textContent = texte;
  });

  // /api/stream while shown; the input probe runs only while the panel is shown.
  const lecture = sondage(contexte, PERIODE_MS, async () => {
    try {
      const numero = ++lectures;
      statut = await contexte.lireJson("/api/stream");
      suivre(statut, numero);
      const liste = await contexte.lireJson("/api/cameras");
      carnet = Array.isArray(liste) ? liste : [];
    } catch (e) {
      etatSource.textContent = "État indisponible : " + e.message;
    }
    requestAnimationFrame(rendreStatut);
  }, { auChangement: (visible) => contexte.envoyer("audio_monitor", { value: !!visible }) });
  // The link back after a cut: the engine forgot the probe with the old connection? Ask again.
  // What was waited for is answered by the first reading started from now.
  contexte.surEtatLien((e) => {
    if (e !== "ouvert") for (const w of attentes.values()) w.coupe = true;
    if (e === "ouvert" && etatLien !== null && etatLien !== "ouvert")
      for (const w of attentes.values()) w.retour = Math.min(w.retour, lectures);
    etatLien = e;
    if (e === "ouvert" && contexte.onglet.visible()) contexte.envoyer("audio_monitor", { value: true });
  });
  return {};
}
