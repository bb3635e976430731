// The French label and unit of the engine's members that the generic renderers show (the
// camera's position, its video format and identity summary, the performances and the network
// gauge), and how their values read: oui/non, a number with its unit, a size as "640 × 360",
// a list as list items, an empty reason not at all. A member not listed here reads humanised
// (words, its unit from its suffix), never as the raw key or JSON.

import { nombre } from "./panneaux/camera/outils.js";

// The roles as the tiles name them.
const ROLES = { ptz: "PTZ", fixe: "Fixe", mobile: "Mobile", large: "Plan large" };

export function nomRole(role) {
  if (!role) return "—";
  return ROLES[role] || humaniser(String(role))[0];
}

// cle (or "parent.cle" where the parent changes the meaning): [label, unit, unit of the members].
// A unit "%" on a fraction (0..1) is marked "fraction": the value is shown ×100.
const LIBELLES = {
  // the position of a camera
  available: ["Disponible"],
  camera: ["Caméra"],
  role: ["Rôle"],
  reason: ["Raison"],
  raison: ["Raison"],
  read_ms: ["Durée de la lecture", "ms"],
  speed_factor: ["Vitesse permise au zoom actuel", "fraction"],
  echelle_deg: ["Échelle des moteurs", null, "° par unité"],
  "echelle_deg.pan": ["Pan"],
  "echelle_deg.tilt": ["Tilt"],
  fov_deg: ["Champ horizontal", "°"],
  zoom_x: ["Grossissement", "×"],
  calibrated: ["Vitesses étalonnées"],
  pan_min_deg: ["Pan minimum", "°"],
  pan_max_deg: ["Pan maximum", "°"],
  tilt_min_deg: ["Tilt minimum", "°"],
  tilt_max_deg: ["Tilt maximum", "°"],
  horizon_deg: ["Horizon", "°"],
  pan_deg: ["Position du pan", "°"],
  tilt_deg: ["Position du tilt", "°"],
  pan: ["Pan (valeur du moteur)", "brut"],
  tilt: ["Tilt (valeur du moteur)", "brut"],
  zoom: ["Zoom (valeur du moteur)", "brut"],
  moving: ["En mouvement"],
  trace: ["Derniers ordres de vitesse"],
  plafond: ["Plafond de vitesse du pan", "fraction"],
  plafond_tilt: ["Plafond de vitesse du tilt", "fraction"],
  zoom_prudent: ["Zoom prudent (position du zoom ancienne)"],
  pan_calibrated: ["Pan étalonné"],
  tilt_calibrated: ["Tilt étalonné"],
  // the video format of a camera
  encoding: ["Codage"],
  current: ["Format actuel"],
  "current.width": ["Largeur", "px"],
  "current.height": ["Hauteur", "px"],
  "current.fps": ["Cadence", "i/s"],
  "current.bitrate": ["Débit", "kbit/s"],
  resolutions: ["Résolutions proposées"],
  fps_min: ["Cadence minimale", "i/s"],
  fps_max: ["Cadence maximale", "i/s"],
  bitrate_min: ["Débit minimal", "kbit/s"],
  bitrate_max: ["Débit maximal", "kbit/s"],
  // the identity summary
  identites: ["Identité suivie"],
  identite: ["Identité"],
  nom: ["Nom"],
  par: ["Reconnue par"],
  mode: ["Mode"],
  confiance: ["Confiance", "fraction"],
  galerie: ["Personnes connues", "personnes"],
  tete: ["Tête repérée par"],
  // the performances: the machine
  systeme: ["Machine"],
  cpu_machine: ["Processeur de la machine", "%"],
  cpu_moteur: ["Processeur du moteur", "%"],
  memoire_mo: ["Mémoire", "Mo"],
  "systeme.memoire_mo": ["Mémoire du moteur", "Mo"],
  memoire_machine: ["Mémoire de la machine", "%"],
  gpu: ["Carte graphique"],
  disponible: ["Disponible"],
  cartes: ["Cartes"],
  activite: ["Activité", "%"],
  "cartes.memoire_mo": ["Mémoire utilisée", "Mo"],
  total_mo: ["Mémoire totale", "Mo"],
  // each camera
  cameras: ["Caméras"],
  id: ["Numéro"],
  size: ["Taille de l'image", "px"],
  fps: ["Cadence", "i/s"],
  analyse_fps: ["Cadence d'analyse", "i/s"],
  analyse_ms: ["Durée de l'analyse", "ms"],
  etapes: ["Étapes de l'analyse", null, "ms"],
  "etapes.detection": ["Détection"],
  "etapes.tracking": ["Suivi des pistes"],
  "etapes.tetes_visages": ["Têtes et visages"],
  "etapes.reid": ["Réidentification"],
  h264: ["Relais H.264"],
  conversion_fps: ["Cadence après conversion", "i/s"],
  decodage: ["Décodage"],
  conversions_evitees: ["Conversions évitées", "images"],
  reserve: ["Réserve d'images"],
  retard_ms: ["Retard voulu", "ms"],
  images: ["Images en réserve", "images"],
  disponible_ms: ["Durée en réserve", "ms"],
  retard_effectif_ms: ["Retard effectif", "ms"],
  prete: ["Prête"],
  limite: ["Réserve à sa limite"],
  decimation: ["Décimation (une image gardée sur)"],
  analyse_age_ms: ["Âge de la dernière analyse", "ms"],
  analyse_demandee: ["Cadence d'analyse demandée", "i/s"],
  // the display, the live output and the compute
  affichage: ["Affichage"],
  largeur: ["Largeur", "px"],
  programme_regarde: ["Programme regardé"],
  programme_h264: ["Programme en H.264"],
  "programme_h264.regarde": ["Regardé"],
  diffusion: ["Diffusion"],
  active: ["En cours"],
  encodeur: ["Encodeur"],
  repli: ["Repli"],
  encode_ms: ["Durée d'encodage", "ms"],
  calcul: ["Calcul"],
  "calcul.mode": ["Mode de calcul"],
  "calcul.analyse": ["Analyse sur"],
  "calcul.encodage": ["Encodage sur"],
  // the regularity of the programme and of the output
  regularite: ["Régularité"],
  programme: ["Programme"],
  sortie: ["Sortie"],
  par_min: ["Par minute", null, "/min"],
  totaux: ["Totaux"],
  "totaux.images": ["Images"],
  "par_min.images": ["Images"],
  recalages: ["Recalages"],
  vides: ["Vides"],
  abandons: ["Abandons"],
  analyse: ["Analyse"],
  composition: ["Composition"],
  encodage: ["Encodage"],
  pire_ecart_ms: ["Pire écart", "ms"],
  ecart_median_ms: ["Écart médian", "ms"],
  depuis_s: ["Mesuré depuis", "s"],
  retour_une_sur: ["Retour : une image sur", "images"],
  camera_fps: ["Cadence de la caméra à l'antenne", "i/s"],
  tranches_rattrapees: ["Tranches rattrapées"],
  tranches_sautees: ["Tranches sautées"],
  retard_reveil_pire_ms: ["Pire retard de réveil", "ms"],
  derive: ["Dérive", null, "images"],
  repetees: ["Répétées"],
  sautees: ["Sautées"],
  tenues: ["Tenues"],
  manques: ["Manquées"],
  // the network gauge
  dispo: ["Mesure disponible"],
  prises: ["Interfaces"],
  wifi: ["Wi-Fi"],
  recu: ["Reçu", "Mbit/s"],
  envoye: ["Envoyé", "Mbit/s"],
  repere: ["Repère", "Mbit/s"],
  part: ["Part du repère", "fraction"],
  appareils: ["Appareils (téléphones)"],
  "appareils.envoye": ["Envoyé aux appareils", "Mbit/s"],
  seuils: ["Seuils d'alerte", null, "fraction"],
  haut: ["Haut"],
  sature: ["Saturé"],
};

// Values that are engine words, and numbers that mean something else than a quantity.
const VALEURS = {
  role: ROLES,
  "calcul.mode": { auto: "Automatique", cpu: "Processeur", gpu: "Carte graphique" },
  tete: { visage: "le visage", squelette: "le squelette" },
  // 0: every picture converted, no cap.
  conversion_fps: { 0: "sans limite" },
};

function mot(cle, v, parent) {
  const t = (parent && VALEURS[parent + "." + cle]) || VALEURS[cle];
  return t && Object.hasOwn(t, String(v)) ? t[String(v)] : null;
}

const SUFFIXES = [["_ms", "ms"], ["_s", "s"], ["_mo", "Mo"], ["_deg", "°"], ["_pct", "%"], ["_fps", "i/s"], ["_mbps", "Mbit/s"], ["_px", "px"]];

// A key the table does not hold, as words: "retard_reveil_ms" → ["Retard reveil", "ms"].
export function humaniser(cle) {
  let texte = String(cle);
  let unite = null;
  for (const [s, u] of SUFFIXES) {
    if (texte.length > s.length && texte.toLowerCase().endsWith(s)) {
      texte = texte.slice(0, -s.length);
      unite = u;
      break;
    }
  }
  texte = texte.replace(/[_\s]+/g, " ").trim();
  return [texte ? texte.charAt(0).toUpperCase() + texte.slice(1) : "—", unite];
}

function entree(cle, parent) {
  const e = (parent && LIBELLES[parent + "." + cle]) || LIBELLES[cle];
  const p = parent ? LIBELLES[parent] : null;
  const [l, u] = e || humaniser(cle);
  // A member without a unit of its own takes the one its parent gives its members.
  return [l, u || (p && p[2]) || null];
}

export function libelle(cle, parent = "") {
  return entree(cle, parent)[0];
}

function avecUnite(v, unite) {
  if (unite === "fraction") return nombre(v * 100, 1) + " %";
  const n = nombre(v, 2);
  if (!unite || unite === "brut") return n;
  if (unite === "×") return n + "×";
  return n + " " + unite;
}

function scalaire(cle, v, parent) {
  if (v === null || v === undefined) return "—";
  if (typeof v === "boolean") return v ? "oui" : "non";
  if (typeof v === "number") return mot(cle, v, parent) ?? avecUnite(v, entree(cle, parent)[1]);
  if (typeof v === "string") return mot(cle, v, parent) || v;
  return null;
}

// An object of scalars on one line: "Pan : 90 ° · Tilt : 45 °".
function enLigne(cle, o) {
  return Object.entries(o)
    .filter(([k, x]) => !cache(k, x) && (x === null || typeof x !== "object"))
    .map(([k, x]) => libelle(k, cle) + " : " + scalaire(k, x, cle))
    .join(" · ");
}

const TAILLE = /^(size|taille|resolution)$/;

// Whether a member is left out: an empty text (a reason when there is none).
export function cache(cle, v) {
  return v === "";
}

// Whether a value is drawn as one line or list (rather than as nested groups).
export function feuilleSimple(cle, v) {
  if (!v || typeof v !== "object") return true;
  if (Array.isArray(v)) return TAILLE.test(cle) || cle === "trace" || cle === "resolutions" || v.every((x) => x === null || typeof x !== "object");
  return false;
}

// The value as shown: a text, or a list of texts (items of a list).
export function valeur(cle, v, parent = "") {
  if (!Array.isArray(v)) {
    if (v && typeof v === "object") return enLigne(cle, v) || "—";
    return scalaire(cle, v, parent);
  }
  if (TAILLE.test(cle) && v.length === 2 && v.every((x) => typeof x === "number")) return nombre(v[0]) + " × " + nombre(v[1]) + " px";
  if (cle === "trace") {
    // [seconds ago, pan, tilt] speed orders, oldest first: the last few.
    if (!v.length) return "aucun";
    return v.slice(-4).reverse().map((e) => Array.isArray(e)
      ? "il y a " + nombre(e[0], 1) + " s : pan " + avecUnite(e[1], "fraction") + " · tilt " + avecUnite(e[2], "fraction")
      : String(e));
  }
  if (!v.length) return "aucun";
  const liste = v.slice(0, 12).map((x) => {
    if (x && typeof x === "object" && !Array.isArray(x) && typeof x.w === "number" && typeof x.h === "number") return nombre(x.w) + " × " + nombre(x.h);
    if (Array.isArray(x)) return x.map((y) => scalaire(cle, y, parent) ?? "…").join(" · ");
    if (x && typeof x === "object") return enLigne(cle, x) || "—";
    return scalaire(cle, x, parent);
  });
  if (v.length > 12) liste.push("… et " + (v.length - 12) + " autres");
  return liste;
}
