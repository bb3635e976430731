// The control room as the frame draws it: the preview and programme monitors with the
// transition between them, one tile per camera (its key, name, role, state, tally), the camera
// keys 1–9 (preview) and Enter or Space (take). Every control shows what the telemetry says,
// never what was sent.

import { ImageCamera } from "./image_camera.js";
import { enregistrer } from "./clavier.js";
import { nomRole } from "./libelles.js";

// Why a camera shows no picture, from its own state; empty while it plays.
export function raisonCamera(c) {
  if (!c) return "Caméra absente";
  const erreur = c.error ? " — " + c.error : "";
  switch (c.state) {
    case "online":
      return "";
    case "connecting":
      return "Connexion…" + erreur;
    case "retry":
      return "Hors ligne, nouvel essai" + erreur;
    case "stopped":
      return "Arrêtée" + erreur;
    default:
      return (c.state || "État inconnu") + erreur;
  }
}

function texteRole(c) {
  if (c.role_inconnu || !c.role) return "Rôle à choisir";
  return nomRole(c.role);
}

// Sets an input's value from the engine unless the operator is editing it.
function relire(champ, valeur) {
  if (document.activeElement === champ) return;
  if (champ.type === "checkbox") champ.checked = !!valeur;
  else if (String(champ.value) !== String(valeur)) champ.value = valeur;
}

export function monterRegie(ctx) {
  const $ = (id) => document.getElementById(id);
  const apercu = new ImageCamera(null, { repli: "mjpeg" });
  const programme = new ImageCamera("programme", { repli: "mjpeg" });
  $("apercu").append(apercu.element);
  $("programme").append(programme.element);
  apercu.raison("Aucune caméra en préparation");

  const tuiles = new Map(); // id → { element, image, champs… }
  const abonnesTuiles = new Set();
  let ordre = []; // camera ids in the control room's order
  let studio = {};

  // ---- transition controls

  const genre = $("transition-genre");
  const duree = $("transition-duree");
  const epinglee = $("transition-epinglee");
  const enCours = $("transition-en-cours");
  $("prendre").addEventListener("click", () => ctx.envoyer("studio_take"));
  genre.addEventListener("change", () => ctx.envoyer("studio_transition", { kind: genre.value }));
  duree.addEventListener("change", () => {
    const ms = Number(duree.value);
    if (Number.isFinite(ms)) ctx.envoyer("studio_transition", { duration_ms: Math.round(ms) });
  });
  epinglee.addEventListener("change", () => {
    ctx.envoyer("studio_pin_transition", epinglee.checked ? { kind: genre.value } : {});
  });

  // ---- the video return settings

  const uneSur = $("retour-une-sur");
  const largeur = $("apercu-largeur");
  const qualite = $("apercu-qualite");
  uneSur.addEventListener("change", () => ctx.envoyer("studio_retour_une_sur", { value: Number(uneSur.value) }));
  const envoyerApercu = () =>
    ctx.envoyer("studio_apercu", { width: Number(largeur.value) || 0, quality: Number(qualite.value) || 0 });
  largeur.addEventListener("change", envoyerApercu);
  qualite.addEventListener("change", envoyerApercu);

  // ---- keys

  const prendre = () => ctx.envoyer("studio_take");
  enregistrer("Enter", "régie", prendre);
  enregistrer(" ", "régie", prendre);
  for (let n = 1; n <= 9; n++) {
    enregistrer(String(n), "régie", () => {
      const id = ordre[n - 1];
      if (id !== undefined) ctx.envoyer("studio_preview", { camera_id: id });
    });
  }

  // ---- tiles

  function creerTuile(c) {
    const el = document.createElement("article");
    el.className = "tuile";
    el.dataset.camera = c.id;
    const tete = document.createElement("header");
    tete.className = "tuile__tete";
    const touche = document.createElement("kbd");
    touche.className = "tuile__touche";
    const nom = document.createElement("span");
    nom.className = "tuile__nom";
    const role = document.createElement("span");
    role.className = "tuile__role";
    const etat = document.createElement("span");
    etat.className = "tuile__etat";
    tete.append(touche, nom, role, etat);
    const image = new ImageCamera(c.id, { repli: "instantanes", periodeMs: 250 });
    // A click on the picture prepares the camera; a panel's own handler may take it first.
    image.surPointeur((ev) => {
      if (ev.type !== "click") return false;
      ctx.envoyer("studio_preview", { camera_id: c.id });
      return true;
    });
    const pied = document.createElement("footer");
    pied.className = "tuile__pied";
    const bPrep = document.createElement("button");
    bPrep.type = "button";
    bPrep.textContent = "Préparer";
    bPrep.className = "tuile__preparer";
    bPrep.addEventListener("click", () => ctx.envoyer("studio_preview", { camera_id: c.id }));
    const bAntenne = document.createElement("button");
    bAntenne.type = "button";
    bAntenne.textContent = "Antenne";
    bAntenne.className = "tuile__antenne";
    bAntenne.addEventListener("click", () => ctx.envoyer("studio_program", { camera_id: c.id }));
    const bRegler = document.createElement("button");
    bRegler.type = "button";
    bRegler.textContent = "Régler";
    bRegler.className = "tuile__regler";
    bRegler.setAttribute("aria-pressed", "false");
    bRegler.addEventListener("click", () => {
      const deja = studio.selected === c.id;
      ctx.envoyer("studio_select", { camera_id: deja ? null : c.id });
    });
    const mesures = document.createElement("span");
    mesures.className = "tuile__mesures";
    pied.append(bPrep, bAntenne, bRegler, mesures);
    el.append(tete, image.element, pied);
    const t = { element: el, image, touche, nom, role, etat, mesures, bRegler, bPrep, bAntenne, cle: "" };
    return t;
  }

  function majTuile(t, c, rang) {
    // Out of reach, the engine's last word on the camera no longer holds.
    const inconnu = ctx.lien.injoignable();
    // Only what changed is written.
    const cle = JSON.stringify([rang, c.name, c.role, c.role_inconnu, c.state, c.error, c.infer_fps, c.fps, studio.program, studio.preview, studio.selected, inconnu]);
    if (cle === t.cle) return;
    t.cle = cle;
    t.touche.textContent = rang <= 9 ? String(rang) : "";
    t.touche.title = rang <= 9 ? "Touche " + rang + " : préparer" : "";
    t.nom.textContent = c.name;
    // A long name is cut to the tile's width: the whole of it on hover.
    t.nom.title = c.name;
    t.role.textContent = texteRole(c);
    const raison = raisonCamera(c);
    t.etat.textContent = inconnu ? "État inconnu" : c.state === "online" ? "En ligne" : c.state === "connecting" ? "Connexion" : c.state === "retry" ? "Hors ligne" : "Arrêtée";
    t.etat.dataset.etat = inconnu ? "inconnu" : c.state || "";
    t.image.raison(raison);
    const parts = [];
    if (!inconnu && typeof c.fps === "number" && c.fps > 0) parts.push(c.fps.toFixed(0) + " i/s");
    if (!inconnu && typeof c.infer_fps === "number" && c.infer_fps > 0) parts.push("analyse " + c.infer_fps.toFixed(1) + " i/s");
    t.mesures.textContent = parts.join(" · ");
    const antenne = studio.program === c.id;
    const prep = studio.preview === c.id;
    t.element.classList.toggle("tuile--antenne", antenne);
    t.element.classList.toggle("tuile--apercu", prep);
    t.element.classList.toggle("tuile--reglee", studio.selected === c.id);
    t.element.classList.toggle("tuile--sans-image", !!raison);
    t.bRegler.setAttribute("aria-pressed", String(studio.selected === c.id));
    t.bAntenne.setAttribute("aria-pressed", String(antenne));
    t.bPrep.setAttribute("aria-pressed", String(prep));
  }

  const conteneur = $("tuiles");
  function majTuiles(cameras) {
    const ids = cameras.map((c) => c.id);
    let change = ids.length !== ordre.length || ids.some((id, i) => id !== ordre[i]);
    for (const [id, t] of tuiles) {
      if (!ids.includes(id)) {
        t.image.fermer();
        t.element.remove();
        tuiles.delete(id);
        change = true;
      }
    }
    cameras.forEach((c, i) => {
      let t = tuiles.get(c.id);
      if (!t) {
        t = creerTuile(c);
        tuiles.set(c.id, t);
      }
      if (conteneur.children[i] !== t.element) conteneur.insertBefore(t.element, conteneur.children[i] || null);
      majTuile(t, c, i + 1);
    });
    ordre = ids;
    if (change) for (const fn of abonnesTuiles) fn(tuiles);
    conteneur.classList.toggle("tuiles--vide", !cameras.length);
  }

  function nomCamera(id) {
    const c = (studio.cameras || []).find((x) => x.id === id);
    return c ? c.name : "";
  }

  ctx.surRecord((r) => {
    studio = r.studio || {};
    const cameras = Array.isArray(studio.cameras) ? studio.cameras : [];
    majTuiles(cameras);
    // Monitors
    const pvw = typeof studio.preview === "number" ? studio.preview : null;
    apercu.changerCible(pvw);
    const cPvw = cameras.find((c) => c.id === pvw);
    apercu.raison(pvw === null ? "Aucune caméra en préparation" : raisonCamera(cPvw));
    $("apercu-nom").textContent = pvw === null ? "" : nomCamera(pvw);
    const pgm = typeof studio.program === "number" ? studio.program : null;
    const cPgm = cameras.find((c) => c.id === pgm);
    $("programme-nom").textContent = studio.program_video ? "Vidéo : " + studio.program_video : pgm === null ? "" : nomCamera(pgm);
    programme.raison(pgm === null && !studio.program_video ? "Aucune caméra à l'antenne" : studio.program_video ? "" : raisonCamera(cPgm));
    // Transition
    if (typeof studio.transition === "string") relire(genre, studio.transition);
    if (typeof studio.transition_ms === "number") relire(duree, studio.transition_ms);
    relire(epinglee, !!studio.transition_pinned);
    enCours.textContent = studio.in_transition ? "Transition en cours" : "";
    document.body.classList.toggle("en-transition", !!studio.in_transition);
    if (typeof studio.retour_une_sur === "number") relire(uneSur, studio.retour_une_sur);
    if (typeof studio.apercu_width === "number") relire(largeur, studio.apercu_width);
    if (typeof studio.apercu_quality === "number") relire(qualite, studio.apercu_quality);
  });

  // The link back after a cut: the JPEG streams that died with it start again.
  let etaitCoupe = false;
  ctx.lien.surEtat((etat) => {
    // The engine out of reach or back: the tiles say whether their state is known.
    majTuiles(Array.isArray(studio.cameras) ? studio.cameras : []);
    if (etat === "coupe") etaitCoupe = true;
    if (etat === "ouvert" && etaitCoupe) {
      etaitCoupe = false;
      apercu.relancer();
      programme.relancer();
      for (const t of tuiles.values()) t.image.relancer();
    }
  });

  return {
    moniteurs: { apercu, programme },
    tuile: (id) => (tuiles.has(id) ? tuiles.get(id).image : null),
    tuiles: () => new Map([...tuiles].map(([id, t]) => [id, t.image])),
    surTuiles: (fn) => {
      const f = () => fn(new Map([...tuiles].map(([id, t]) => [id, t.image])));
      abonnesTuiles.add(f);
      if (tuiles.size) queueMicrotask(f);
      return () => abonnesTuiles.delete(f);
    },
    ordreCameras: () => ordre.slice(),
  };
}
