// The selected camera's settings: position and speed-order trace, framing (rules, PID, speeds,
// adaptive zoom, depth curve, axis angles), analysis, image, video format, role, rest pose and
// captures. Every control shows what the engine holds (telemetry or its routes), never what
// was sent; the engine's answer shows in the page log and beside the group it concerns.

import { el, champ, groupe, sondage, secret, nombre } from "./outils.js";
import { libelle, valeur, cache } from "../../libelles.js";

// Bounds as the engine clamps them.
const CADRAGE = [
  ["max_speed", "Vitesse maximale", 0.02, 1, 0.01],
  ["slew_rate", "Accélération", 0.2, 20, 0.1],
  ["reactivite", "Réactivité", 0.1, 4, 0.05],
  ["zoom_reactivite", "Réactivité du zoom", 0.1, 4, 0.05],
  ["lissage_s", "Lissage (s)", 0, 2, 0.05],
];
const PID = [
  ["kp", "Gain proportionnel (kp)", 0, 5, 0.05],
  ["ki", "Gain intégral (ki)", 0, 2, 0.01],
  ["kd", "Gain dérivé (kd)", 0, 2, 0.01],
];
const AXES = [
  ["pan_min_deg", "Pan minimum (°)", -360, 0],
  ["pan_max_deg", "Pan maximum (°)", 0, 360],
  ["pan_zero_deg", "Pan zéro (°)", -360, 360],
  ["pan_range_deg", "Course du pan (°)", 20, 720],
  ["tilt_min_deg", "Tilt minimum (°)", -180, 0],
  ["tilt_max_deg", "Tilt maximum (°)", 0, 180],
  ["tilt_zero_deg", "Tilt zéro (°)", -180, 180],
  ["tilt_range_deg", "Course du tilt (°)", 10, 360],
];
const IMAGE = [
  ["brightness", "Luminosité"],
  ["contrast", "Contraste"],
  ["saturation", "Saturation"],
  ["sharpness", "Netteté"],
  ["exposure_time", "Temps de pose"],
  ["gain", "Gain"],
  ["iris", "Iris"],
];
const ROLES = [["ptz", "Motorisée (PTZ)"], ["fixe", "Fixe"]];
const ACCELERATIONS = [["auto", "Automatique"], ["cpu", "Processeur"], ["gpu", "Carte graphique"]];

// A slider with its number beside it; changer(v) on release, lire(v) from the engine.
function curseur(id, texte, min, max, pas, changer) {
  const r = el("input", { type: "range", id, min: String(min), max: String(max), step: String(pas) });
  const n = el("output", { for: id, class: "valeur" });
  r.addEventListener("input", () => { n.textContent = r.value; });
  r.addEventListener("change", () => changer(Number(r.value)));
  const l = champ(texte, el("span", { class: "curseur" }, r, n));
  return {
    element: l,
    lire(v) {
      if (typeof v !== "number" || document.activeElement === r) return;
      if (String(v) !== r.value) r.value = String(v);
      n.textContent = nombre(v, 3);
    },
  };
}

function caseACocher(id, texte, changer) {
  const c = el("input", { type: "checkbox", id });
  c.addEventListener("change", () => changer(c.checked));
  return {
    element: el("label", { class: "case" }, c, el("span", { texte })),
    lire(v) {
      if (typeof v === "boolean" && c.checked !== v) c.checked = v;
    },
  };
}

// An engine answer as a short list of terms, each with its French label and unit (never a secret).
function resume(objet, profondeur = 0, parent = "") {
  const dl = el("dl", { class: "resume" });
  if (!objet || typeof objet !== "object") return dl;
  for (const [k, v] of Object.entries(objet)) {
    if (secret(k) || cache(k, v)) continue;
    let d;
    if (v && typeof v === "object" && !Array.isArray(v)) d = profondeur < 2 ? resume(v, profondeur + 1, k) : el("span", { texte: valeur(k, v, parent) });
    else {
      const t = valeur(k, v, parent);
      d = Array.isArray(t) ? el("ul", { class: "resume__liste" }, ...t.map((x) => el("li", { texte: x }))) : el("span", { texte: t });
    }
    dl.append(el("dt", { texte: libelle(k, parent) }), el("dd", {}, d));
  }
  return dl;
}

// auChangement() runs when what the engine's routes said of the camera changed (its position
// read answered, its imaging read).
export function monterReglages(racine, contexte, cameraDe, auChangement = () => {}) {
  const camera = () => cameraDe();
  const visible = () => contexte.onglet.visible();
  const camActuelle = () => contexte.cameras().find((c) => c.id === camera()) || null;

  // ---- position and trace
  const position = el("div", { id: "camera-position", class: "resume-bloc", role: "status" });
  const trace = el("canvas", { id: "camera-trace", class: "camera-trace", width: 320, height: 80, "aria-label": "Ordres de vitesse envoyés (pan en bleu, tilt en orange)" });
  racine.append(groupe("Position", "camera-groupe-position", position, trace));
  let curseursTrace = "";
  let echantillons = []; // [t, pan, tilt]
  // The camera whose latest position read the engine answered with a position (a read may hang
  // until its time-out; an answer without one, "caméra fixe — pas de moteurs" from before its
  // motors connected among them, leaves the motors waiting).
  let positionDe = null;
  const lirePosition = async () => {
    const id = camera();
    if (id === null) return;
    const p = await contexte.lireJson("/api/position?camera_id=" + encodeURIComponent(id));
    if (id !== camera()) {
      if (camera() !== null) setTimeout(() => { if (visible()) sondePosition.relancer(); }, 0);
      return;
    }
    const r = resume(p);
    position.replaceChildren(r);
    const de = p && p.available === true ? id : null;
    if (positionDe !== de) {
      positionDe = de;
      auChangement();
    }
  };
  const lireTrace = async () => {
    const t = await contexte.lireJson("/api/trace" + (curseursTrace ? "?depuis=" + encodeURIComponent(curseursTrace) : ""));
    if (t && t.curseurs && typeof t.curseurs === "object") curseursTrace = Object.entries(t.curseurs).map(([k, v]) => k + ":" + v).join(",");
    const id = camera();
    for (const e of (t && t.echanges) || []) {
      if (e.camera_id !== id) continue;
      // "Move p+0.50 t-0.20 z+0.00", "Stop…": the speed orders; the reads are left out.
      if (e.lecture || typeof e.envoye !== "string") continue;
      let pan = null;
      let tilt = null;
      const m = /^Move p([+-]?[\d.]+) t([+-]?[\d.]+)/.exec(e.envoye);
      if (m) {
        pan = Number(m[1]);
        tilt = Number(m[2]);
      } else if (/^Stop/i.test(e.envoye)) {
        pan = tilt = 0;
      } else {
        continue;
      }
      echantillons.push([typeof e.t === "number" ? e.t : Date.now() / 1000, pan, tilt]);
    }
    if (echantillons.length > 300) echantillons = echantillons.slice(-300);
    dessinerTrace();
  };
  const dessinerTrace = () => {
    const ctx = trace.getContext("2d");
    const w = trace.width;
    const h = trace.height;
    ctx.clearRect(0, 0, w, h);
    ctx.strokeStyle = "#333a45";
    ctx.beginPath();
    ctx.moveTo(0, h / 2);
    ctx.lineTo(w, h / 2);
    ctx.stroke();
    if (!echantillons.length) return;
    const t1 = echantillons[echantillons.length - 1][0];
    const t0 = t1 - 20;
    for (const [i, couleur] of [[1, "#4fc3f7"], [2, "#ffb74d"]]) {
      ctx.strokeStyle = couleur;
      ctx.beginPath();
      let premier = true;
      for (const p of echantillons) {
        if (p[i] === null || p[0] < t0) continue;
        const x = ((p[0] - t0) / 20) * w;
        const y = h / 2 - Math.max(-1, Math.min(1, p[i])) * (h / 2 - 2);
        if (premier) ctx.moveTo(x, y);
        else ctx.lineTo(x, y);
        premier = false;
      }
      ctx.stroke();
    }
  };
  const sondePosition = sondage(lirePosition, 1000, visible);
  const sondeTrace = sondage(lireTrace, 1000, visible);

  // ---- framing
  const reponseCadrage = el("p", { class: "reponse", id: "camera-reponse-cadrage", role: "status" });
  const curseursCadrage = CADRAGE.map(([cle, texte, min, max, pas]) =>
    [cle, curseur("camera-" + cle, texte, min, max, pas, (v) => { contexte.envoyer("set_framing", { [cle]: v }); bientotConfig(); })]);
  const curseursPid = PID.map(([cle, texte, min, max, pas]) =>
    [cle, curseur("camera-" + cle, texte, min, max, pas, (v) => { contexte.envoyer("set_pid", { [cle]: v }); bientotConfig(); })]);
  const zoomAdaptatif = caseACocher("camera-zoom-adaptatif", "Zoom adaptatif", (v) => contexte.envoyer("set_zoom_adaptatif", { camera_id: camera(), value: v }));
  const courbesVitesse = caseACocher("camera-courbes-vitesse", "Utiliser les courbes de vitesse mesurées", (v) => contexte.envoyer("set_etalonnage_vitesse", { value: v }));
  // The framing rules: where the aim point sits and how large the dead zone is.
  const regles = [
    ["morte_largeur", "Largeur de la zone morte", 0.01, 0.3, 0.01],
    ["morte_forme", "Forme de la zone morte", 0.25, 4, 0.05],
    ["zoom_marge", "Marge du zoom", 0, 0.3, 0.01],
    ["osc_min", "Respiration : taille minimale", 0.02, 1, 0.01],
    ["osc_max", "Respiration : taille maximale", 0.02, 1, 0.01],
    ["osc_periode_s", "Respiration : période (s)", 4, 600, 1],
    ["douceur", "Douceur de la courbe de profondeur", 0, 1, 0.05],
  ].map(([cle, texte, min, max, pas]) => [cle, curseur("camera-regle-" + cle, texte, min, max, pas, (v) => contexte.envoyer("set_cadrage", { [cle]: v }))]);
  const zoomAuto = caseACocher("camera-regle-zoom_auto", "Zoom automatique sur la taille visée", (v) => contexte.envoyer("set_cadrage", { zoom_auto: v }));
  const respiration = caseACocher("camera-regle-osc", "Respiration du cadre", (v) => contexte.envoyer("set_cadrage", { osc: v }));
  const points = el("ol", { class: "camera-courbe", id: "camera-courbe-points", "aria-label": "Points de la courbe de profondeur" });
  const taille = el("input", { type: "number", id: "camera-courbe-taille", min: "0", step: "0.01" });
  const hauteur = el("input", { type: "number", id: "camera-courbe-hauteur", min: "0", max: "1", step: "0.01" });
  const poser = el("button", { type: "button", id: "camera-courbe-poser", texte: "Poser le point" });
  const retirer = el("button", { type: "button", id: "camera-courbe-retirer", texte: "Retirer le point" });
  poser.addEventListener("click", () => {
    const m = { taille: Number(taille.value) };
    if (hauteur.value !== "") m.hauteur = Number(hauteur.value);
    contexte.envoyer("cadrage_point", m);
  });
  retirer.addEventListener("click", () => contexte.envoyer("cadrage_point", { taille: Number(taille.value), retirer: true }));
  const champsAxes = AXES.map(([cle, texte, min, max]) => {
    const i = el("input", { type: "number", id: "camera-" + cle, min: String(min), max: String(max), step: "1" });
    i.addEventListener("change", () => { if (i.value !== "") contexte.envoyer("set_echelle_axe", { [cle]: Number(i.value) }); });
    return [cle, i, champ(texte, i)];
  });
  racine.append(groupe("Cadrage", "camera-groupe-cadrage",
    zoomAuto.element, respiration.element,
    ...regles.map(([, c]) => c.element),
    ...curseursCadrage.map(([, c]) => c.element),
    ...curseursPid.map(([, c]) => c.element),
    zoomAdaptatif.element, courbesVitesse.element,
    points,
    el("div", { class: "rangee" }, champ("Taille de tête", taille), champ("Hauteur visée", hauteur), poser, retirer),
    el("details", {}, el("summary", { texte: "Angles des axes" }), ...champsAxes.map(([, , l]) => l)),
    reponseCadrage));

  // The camera's own tuning (telemetry) first; the configuration's defaults where it has none.
  let configDemandee = null;
  let config = {};
  const lireConfig = async () => {
    const c = await contexte.lireJson("/api/config");
    config = { ...((c && c.framing) || {}), ...((c && c.pid && c.pid.pan) || {}) };
    montrerTuning();
  };
  const montrerTuning = () => {
    const cam = camActuelle();
    const t = (cam && cam.tuning) || {};
    for (const [cle, cur] of [...curseursCadrage, ...curseursPid]) cur.lire(typeof t[cle] === "number" ? t[cle] : config[cle]);
  };
  const sondeConfig = sondage(lireConfig, 3000, visible);
  const bientotConfig = () => {
    clearTimeout(configDemandee);
    configDemandee = setTimeout(() => sondeConfig.relancer(), 300);
  };

  // ---- analysis
  const analyse = el("div", { id: "camera-analyse", class: "resume-bloc" });
  const nombreA = (id, texte, action, min, max, pas) => {
    const i = el("input", { type: "number", id, min: String(min), max: String(max), step: String(pas) });
    i.addEventListener("change", () => { if (i.value !== "") contexte.envoyer(action, { value: Number(i.value) }); });
    return { i, l: champ(texte, i) };
  };
  const fpsAntenne = nombreA("camera-fps-antenne", "Cadence d'analyse à l'antenne (fps)", "studio_on_air_fps", 0, 60, 0.5);
  const fpsHors = nombreA("camera-fps-hors", "Cadence d'analyse hors antenne (fps)", "studio_off_air_fps", 0, 60, 0.5);
  const largeur = nombreA("camera-largeur-analyse", "Résolution d'analyse (px)", "studio_infer_width", 0, 4096, 32);
  const economie = caseACocher("camera-economie", "Économie hors antenne", (v) => contexte.envoyer("studio_economie_hors_antenne", { value: v }));
  const squelette = caseACocher("camera-squelette", "Squelette", (v) => contexte.envoyer("set_skeleton", { value: v }));
  const incrustSuivi = caseACocher("camera-incrust-suivi", "Suivi incrusté dans l'image", (v) => contexte.envoyer("studio_overlay", { value: v }));
  const incrustCadrage = caseACocher("camera-incrust-cadrage", "Zone morte incrustée", (v) => contexte.envoyer("overlay_deadzone", { value: v }));
  const calcul = el("select", { id: "camera-acceleration" }, ...ACCELERATIONS.map(([v, t]) => el("option", { value: v, texte: t })));
  calcul.addEventListener("change", () => contexte.envoyer("studio_acceleration", { value: calcul.value }));
  const imageAnalysee = el("img", { id: "camera-image-analysee", class: "camera-vignette", alt: "Image analysée", hidden: true });
  const voirAnalyse = el("button", { type: "button", id: "camera-voir-analyse", texte: "Voir l'image analysée" });
  voirAnalyse.addEventListener("click", async () => {
    const id = camera();
    if (id === null) return;
    try {
      const r = await contexte.requete("/api/analysis-image/" + encodeURIComponent(id));
      const b = await r.blob();
      if (imageAnalysee.src) URL.revokeObjectURL(imageAnalysee.src);
      imageAnalysee.src = URL.createObjectURL(b);
      imageAnalysee.hidden = false;
    } catch (e) {
      reponseAnalyse.textContent = e.message;
    }
  });
  const reponseAnalyse = el("p", { class: "reponse", id: "camera-reponse-analyse", role: "status" });
  racine.append(groupe("Analyse", "camera-groupe-analyse", analyse, fpsAntenne.l, fpsHors.l, largeur.l,
    economie.element, squelette.element, incrustSuivi.element, incrustCadrage.element, champ("Calcul", calcul),
    voirAnalyse, imageAnalysee, reponseAnalyse));

  // ---- image
  const image = el("div", { id: "camera-image-reglages" });
  const reponseImage = el("p", { class: "reponse", id: "camera-reponse-image", role: "status" });
  racine.append(groupe("Image", "camera-groupe-image", image, reponseImage));
  let imageVue = "";
  // Whether the tuned camera's imaging offers a focus, from the engine's read of that camera.
  let miseAuPoint = false;
  const lireImage = async () => {
    const id = camera();
    const d = await contexte.lireJson("/api/image");
    // A read that answers after another camera was chosen is not this camera's: read again.
    if (id !== camera()) {
      if (camera() !== null) setTimeout(() => { if (visible()) sondeImage.relancer(); }, 0);
      return;
    }
    if (id === null || (d && typeof d.camera_id === "number" && d.camera_id !== id)) return;
    const focus = !!(d && d.available && d.focus === true);
    if (focus !== miseAuPoint) {
      miseAuPoint = focus;
      auChangement();
    }
    const cle = JSON.stringify(d);
    if (cle === imageVue) return;
    imageVue = cle;
    if (!d || !d.available) {
      image.replaceChildren(el("p", { class: "panneau__vide", texte: "Réglages d'image indisponibles" + (d && d.reason ? " : " + d.reason : "") }));
      return;
    }
    const enfants = [];
    for (const [cle, texte] of IMAGE) {
      const e = d[cle];
      if (!e || typeof e !== "object" || typeof e.value !== "number") continue;
      const r = el("input", { type: "range", id: "camera-image-" + cle, min: String(e.min), max: String(e.max === null ? e.value * 2 || 100 : e.max), step: "any", value: String(e.value) });
      const n = el("input", { type: "number", id: "camera-image-" + cle + "-valeur", step: "any", value: String(e.value), "aria-label": texte + " (valeur)" });
      r.addEventListener("input", () => { n.value = r.value; });
      const envoyer = (v) => contexte.envoyer("set_image", { name: cle, value: v });
      r.addEventListener("change", () => envoyer(Number(r.value)));
      n.addEventListener("change", () => { if (n.value !== "") envoyer(Number(n.value)); });
      enfants.push(champ(texte, el("span", { class: "curseur" }, r, n)));
    }
    for (const [cle, texte] of [["focus_mode", "Mise au point automatique"], ["exposure_mode", "Exposition automatique"]]) {
      if (typeof d[cle] !== "string") continue;
      const c = el("input", { type: "checkbox", id: "camera-image-" + cle, checked: d[cle].toUpperCase() === "AUTO" });
      c.addEventListener("change", () => contexte.envoyer("set_image", { name: cle, auto: c.checked }));
      enfants.push(el("label", { class: "case" }, c, el("span", { texte })));
    }
    for (const [cle, texte] of [["backlight", "Contre-jour"], ["wdr", "Grande dynamique"], ["ircut", "Filtre infrarouge"]]) {
      const e = d[cle];
      if (!e || typeof e !== "object" || !Array.isArray(e.choix)) continue;
      const s = el("select", { id: "camera-image-" + cle }, ...e.choix.map((v) => el("option", { value: v, texte: v })));
      s.value = e.value;
      s.addEventListener("change", () => contexte.envoyer("set_image", { name: cle, value: s.value }));
      enfants.push(champ(texte, s));
    }
    image.replaceChildren(...enfants);
  };
  // Each read is three requests to the camera: seldom, and again after each answer to a change.
  const sondeImage = sondage(lireImage, 8000, visible);

  // ---- video format
  const vformat = el("div", { id: "camera-vformat" });
  const vLargeur = el("input", { type: "number", id: "camera-vformat-largeur", min: "16", step: "2" });
  const vHauteur = el("input", { type: "number", id: "camera-vformat-hauteur", min: "16", step: "2" });
  const vCadence = el("input", { type: "number", id: "camera-vformat-cadence", min: "1", max: "120", step: "1" });
  const vDebit = el("input", { type: "number", id: "camera-vformat-debit", min: "64", step: "64" });
  const appliquer = el("button", { type: "button", id: "camera-vformat-appliquer", texte: "Appliquer le format" });
  // Settable only once the engine said the camera's encoder is there (a file camera has none).
  const champsVformat = [vLargeur, vHauteur, vCadence, vDebit, appliquer];
  const reglable = (oui) => { for (const c of champsVformat) c.disabled = !oui; };
  reglable(false);
  appliquer.addEventListener("click", () => {
    if (appliquer.disabled) return;
    contexte.envoyer("set_vformat", {
      width: Number(vLargeur.value), height: Number(vHauteur.value), fps: Number(vCadence.value), bitrate: Number(vDebit.value),
    });
  });
  racine.append(groupe("Format vidéo", "camera-groupe-vformat", vformat,
    el("div", { class: "rangee" }, champ("Largeur", vLargeur), champ("Hauteur", vHauteur), champ("Cadence", vCadence), champ("Débit (kbit/s)", vDebit), appliquer)));
  let vformatVu = "";
  const lireVformat = async () => {
    const d = await contexte.lireJson("/api/vformat");
    const cle = JSON.stringify(d);
    if (cle === vformatVu) return;
    vformatVu = cle;
    if (!d || !d.available) {
      vformat.replaceChildren(el("p", { class: "panneau__vide", texte: "Format vidéo non réglable" + (d && d.reason ? " : " + d.reason : "") }));
      for (const c of [vLargeur, vHauteur, vCadence, vDebit]) c.value = "";
      reglable(false);
      return;
    }
    vformat.replaceChildren(resume(d));
    reglable(true);
    const val = (...cles) => { for (const c of cles) if (typeof d[c] === "number") return String(d[c]); return ""; };
    if (document.activeElement !== vLargeur) vLargeur.value = val("width", "largeur");
    if (document.activeElement !== vHauteur) vHauteur.value = val("height", "hauteur");
    if (document.activeElement !== vCadence) vCadence.value = val("fps", "cadence");
    if (document.activeElement !== vDebit) vDebit.value = val("bitrate", "debit");
  };
  const sondeVformat = sondage(lireVformat, 8000, visible);

  // ---- role, rest pose, captures
  const role = el("select", { id: "camera-role" }, ...ROLES.map(([v, t]) => el("option", { value: v, texte: t })));
  role.addEventListener("change", () => { if (camera() !== null) contexte.envoyer("set_camera_role", { camera_id: camera(), role: role.value }); });
  const sansMoteurs = el("button", { type: "button", id: "camera-role-fixe", texte: "Déclarer sans moteurs" });
  sansMoteurs.addEventListener("click", () => { if (camera() !== null) contexte.envoyer("_role_fixe", { camera_id: camera() }); });
  const veilleCapture = el("button", { type: "button", id: "camera-veille-capture", texte: "Mémoriser la pose de veille" });
  const veilleGoto = el("button", { type: "button", id: "camera-veille-goto", texte: "Aller en veille" });
  veilleCapture.addEventListener("click", () => { if (camera() !== null) contexte.envoyer("veille_capture", { camera_id: camera() }); });
  veilleGoto.addEventListener("click", () => { if (camera() !== null) contexte.envoyer("veille_goto", { camera_id: camera() }); });
  const dossier = el("input", { type: "text", id: "camera-dossier-captures", placeholder: "vos Images" });
  dossier.addEventListener("change", () => contexte.envoyer("set_capture_dir", { value: dossier.value.trim() }));
  const capture = el("a", { id: "camera-capture", class: "bouton", texte: "Capture de l'image", download: "capture.jpg" });
  racine.append(groupe("Rôle et veille", "camera-groupe-role", champ("Rôle", role), sansMoteurs,
    el("div", { class: "rangee" }, veilleCapture, veilleGoto),
    champ("Dossier des captures", dossier), capture));

  let vu = "";
  return {
    positionRepondue: () => positionDe !== null && positionDe === camera(),
    miseAuPoint: () => miseAuPoint,
    changer() {
      echantillons = [];
      curseursTrace = "";
      imageVue = vformatVu = "";
      // Nothing is known of the new camera's focus until the engine reads its imaging.
      miseAuPoint = false;
      // Another camera: its format is not known to be settable until the engine says so.
      reglable(false);
      imageAnalysee.hidden = true;
      for (const s of [sondePosition, sondeTrace, sondeImage, sondeVformat]) if (visible()) s.relancer();
    },
    visibilite(v) {
      for (const s of [sondePosition, sondeTrace, sondeConfig, sondeImage, sondeVformat]) {
        if (v) s.relancer();
        else s.arreter();
      }
    },
    rendre(r) {
      const cam = camActuelle();
      const studio = r.studio || {};
      const t = (cam && cam.tuning) || {};
      zoomAdaptatif.lire(t.zoom_adaptatif);
      montrerTuning();
      courbesVitesse.lire(cam ? cam.etalonnage_vitesse : undefined);
      economie.lire(studio.economie_hors_antenne);
      // The two overlay switches the engine holds come back in the Auto pilot's view.
      const ap = r.autopilot || {};
      incrustSuivi.lire(ap.overlay_suivi);
      incrustCadrage.lire(ap.overlay_zone_morte);
      const fixer = (i, v) => { if (typeof v === "number" && document.activeElement !== i && i.value !== String(v)) i.value = String(v); };
      fixer(fpsAntenne.i, typeof studio.on_air_target === "number" ? studio.on_air_target : studio.on_air_fps);
      fixer(fpsHors.i, typeof studio.off_air_target === "number" ? studio.off_air_target : studio.off_air_fps);
      if (typeof studio.capture_dir === "string" && document.activeElement !== dossier && dossier.value !== studio.capture_dir) dossier.value = studio.capture_dir;
      fixer(largeur.i, studio.infer_width);
      if (typeof studio.acceleration === "string" && document.activeElement !== calcul) calcul.value = studio.acceleration;
      if (cam) {
        if (document.activeElement !== role && ROLES.some(([v]) => v === cam.role)) role.value = cam.role;
        capture.href = "/capture/" + encodeURIComponent(cam.id);
        capture.download = "capture-" + cam.id + ".jpg";
      }
      const a = r.analyse || {};
      const c = a.cadrage || {};
      for (const [k, cur] of regles) cur.lire(k === "douceur" ? c.courbe && c.courbe.douceur : c[k]);
      zoomAuto.lire(c.zoom_auto);
      respiration.lire(c.osc);
      squelette.lire(a.squelette);
      const cle = JSON.stringify([a.modeles, a.identites, c.courbe]);
      if (cle !== vu) {
        vu = cle;
        const lignes = (a.modeles || []).map((m) => el("tr", {},
          el("td", { texte: m.nom || m.cle }), el("td", { texte: m.modele || "—" }), el("td", { texte: m.etat || "" }),
          el("td", { texte: m.device || "" }), el("td", { texte: m.cadence || "" }),
          el("td", { texte: typeof m.ms === "number" ? m.ms + " ms" : "—" })));
        analyse.replaceChildren(el("table", { class: "camera-modeles" },
          el("thead", {}, el("tr", {}, ...["Étape", "Modèle", "État", "Calcul", "Cadence", "Temps"].map((t) => el("th", { texte: t })))),
          el("tbody", {}, ...lignes)), resume({ identites: a.identites }));
        const pts = (c.courbe && c.courbe.points) || [];
        points.replaceChildren(...pts.map((p) => {
          const t = Array.isArray(p) ? p[0] : p.taille;
          const h = Array.isArray(p) ? p[1] : p.hauteur;
          const b = el("button", { type: "button", texte: "Taille " + nombre(t, 3) + " → hauteur " + nombre(h, 3) });
          b.addEventListener("click", () => { taille.value = String(t); hauteur.value = String(h); });
          return el("li", {}, b);
        }));
      }
    },
    reponse(ligne) {
      const m = String(ligne.msg || "");
      if (m.startsWith("Réglage image") || m.startsWith("Image :")) {
        reponseImage.textContent = m;
        if (visible()) sondeImage.relancer();
      } else if (/ : format \d+x\d+/.test(m)) {
        if (visible()) sondeVformat.relancer();
      }
      if (/PID|cadrage|Courbe de profondeur|Angles des axes|Zoom adaptatif|courbes de vitesse/i.test(m)) reponseCadrage.textContent = m;
      else if (/Cadence|Résolution d'analyse|Calcul|Squelette|Économie|Suivi sur|Suivi limité/.test(m)) reponseAnalyse.textContent = m;
    },
  };
}
