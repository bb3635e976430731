// The calibration panel, for the camera being tuned: the speed run with its progress and its
// curves, the field-of-view assistants (two or three pointings, horizon, zoom curve, zoom drive,
// reframing), erasures, optical axis and profiles, the read-only ONVIF inventory and the
// exchange trace. What is measured is read from the telemetry; each assistant answers by the
// engine's sentence.
import { el, zoneMessage, envoyeur, sondage, boiteConfirmation, ligneDuVolet } from "./outils.js";
import { tracer, arbre, champNombre } from "./etalonnage/outils.js";

const TRACE_PERIODE_MS = 1000;
const TRACE_LIGNES = 400;

export function monter(racine, contexte) {
  const etat = { cle: "", progres: false, trace: {} };
  const { element: message, dire } = zoneMessage("etalonnage");
  const envoyer = envoyeur(contexte, dire);
  const demander = boiteConfirmation(racine, "etalonnage-confirmer", "etalonnage");
  const titre = el("h2", { id: "etalonnage-camera", textContent: "Aucune caméra" });
  const bloc = (legende, enfants, id) => {
    const d = el("details", { className: "etalonnage__bloc", ...(id ? { id } : {}) });
    d.append(el("summary", { textContent: legende }), ...enfants);
    return d;
  };
  const rangee = (enfants) => el("div", { className: "etalonnage__rangee" }, enfants);

  async function porte(chemin, corps, succes) {
    try {
      const r = await contexte.posterJson(chemin, corps);
      if (r && r.ok === false) dire((r.raison || r.message || "Refusé") + ".", true);
      else if (succes) dire(typeof succes === "function" ? succes(r) : succes);
      return r;
    } catch (e) {
      dire(e.message, true);
      return null;
    }
  }

  // ---- speeds
  const bVitesses = el("button", { type: "button", id: "etalonnage-vitesses", textContent: "Mesurer les vitesses" });
  const progres = el("ol", { id: "etalonnage-progres", className: "etalonnage__progres", "aria-label": "Progression de la mesure" });
  const courbeVitesse = el("canvas", { id: "etalonnage-courbe-vitesse", width: 360, height: 180, className: "etalonnage__courbe",
    "aria-label": "Courbe des vitesses" });
  const resume = el("p", { id: "etalonnage-resume", className: "etalonnage__resume" });
  bVitesses.addEventListener("click", () => {
    progres.replaceChildren();
    etat.progres = true;
    if (envoyer("calibrate_speeds", {})) dire("Mesure des vitesses demandée : la caméra va bouger.");
  });
  contexte.journal.surNouvelles((nouvelles) => {
    if (!etat.progres) return;
    const f = document.createDocumentFragment();
    for (const e of nouvelles) if (ligneDuVolet(e, "etalonnage") && typeof e.msg === "string") f.append(el("li", { textContent: e.msg }));
    progres.append(f);
    while (progres.children.length > 60) progres.firstElementChild.remove();
    progres.scrollTop = progres.scrollHeight;
  });

  // ---- field of view: two pointings
  // The engine's names of the members sent, and what the operator reads beside each field.
  const p = {};
  for (const [k, libelle] of [
    ["u1", "Visée 1 : place horizontale (−1 à +1)"], ["v1", "Visée 1 : place verticale (−1 à +1)"],
    ["p1_deg", "Visée 1 : pan (°)"], ["t1_deg", "Visée 1 : tilt (°)"],
    ["u2", "Visée 2 : place horizontale (−1 à +1)"], ["v2", "Visée 2 : place verticale (−1 à +1)"],
    ["p2_deg", "Visée 2 : pan (°)"], ["t2_deg", "Visée 2 : tilt (°)"],
    ["zoom", "Zoom (0 à 1)"],
  ]) p[k] = champNombre(libelle, "etalonnage-" + k);
  const bDeux = el("button", { type: "button", textContent: "Mesurer le champ" });
  bDeux.addEventListener("click", () => {
    const corps = {};
    for (const [k, c] of Object.entries(p)) if (c.champ.value !== "") corps[k] = Number(c.champ.value);
    porte("/api/fov", corps, (r) => "Champ mesuré : " + (r.hfov_deg ?? "—") + "° × " + (r.vfov_deg ?? "—") + "° à zoom " + r.zoom);
  });
  const deux = bloc("Champ : deux pointages", [
    el("p", { className: "etalonnage__aide", textContent: "1. Visez un repère, notez sa place dans l'image (u de −1 au bord gauche à +1 au bord droit, v de −1 en haut à +1 en bas, 0 au centre) et la position (degrés). 2. Tournez, refaites. 3. Mesurez." }),
    rangee([p.u1.label, p.v1.label, p.p1_deg.label, p.t1_deg.label]),
    rangee([p.u2.label, p.v2.label, p.p2_deg.label, p.t2_deg.label]), rangee([p.zoom.label, bDeux])]);

  // ---- three pointings
  const trois = [0, 1, 2].map((i) => ({
    u: champNombre("Visée " + (i + 1) + " : place horizontale (−1 à +1)", "etalonnage-3u" + i),
    v: champNombre("Visée " + (i + 1) + " : place verticale (−1 à +1)", "etalonnage-3v" + i),
    pan: champNombre("Visée " + (i + 1) + " : pan (°)", "etalonnage-3p" + i),
    tilt: champNombre("Visée " + (i + 1) + " : tilt (°)", "etalonnage-3t" + i) }));
  const bTrois = el("button", { type: "button", textContent: "Mesurer avec trois pointages" });
  bTrois.addEventListener("click", () => porte("/api/fov", {
    pointages: trois.map((t) => ({ u: Number(t.u.champ.value), v: Number(t.v.champ.value), pan: Number(t.pan.champ.value), tilt: Number(t.tilt.champ.value) })),
  }, (r) => "Champ mesuré : " + (r.hfov_deg ?? "—") + "° × " + (r.vfov_deg ?? "—") + "°"));
  const blocTrois = bloc("Champ : trois pointages", [
    el("p", { className: "etalonnage__aide", textContent: "Le même repère visé en trois places de l'image, avec la position de chaque visée." }),
    ...trois.map((t) => rangee([t.u.label, t.v.label, t.pan.label, t.tilt.label])), bTrois]);

  // ---- horizon
  const h = {};
  for (const [k, libelle] of [
    ["u1", "Point 1 : place horizontale (−1 à +1)"], ["v1", "Point 1 : place verticale (−1 à +1)"],
    ["pan1", "Point 1 : pan (°)"], ["tilt1", "Point 1 : tilt (°)"],
    ["u2", "Point 2 : place horizontale (−1 à +1)"], ["v2", "Point 2 : place verticale (−1 à +1)"],
    ["pan2", "Point 2 : pan (°)"], ["tilt2", "Point 2 : tilt (°)"],
  ]) h[k] = champNombre(libelle, "etalonnage-h" + k);
  const bHorizon = el("button", { type: "button", textContent: "Mesurer l'horizon" });
  bHorizon.addEventListener("click", () => {
    const corps = {};
    for (const [k, c] of Object.entries(h)) corps[k] = c.champ.value === "" ? null : Number(c.champ.value);
    porte("/api/fov", { horizon: corps }, "Horizon mesuré");
  });
  const horizon = bloc("Horizon", [el("p", { className: "etalonnage__aide", textContent: "Deux points de l'horizon, chacun avec sa position." }),
    rangee([h.u1.label, h.v1.label, h.pan1.label, h.tilt1.label]), rangee([h.u2.label, h.v2.label, h.pan2.label, h.tilt2.label]), bHorizon]);

  // ---- zoom curve, zoom drive, reframing
  const courbeZoom = el("canvas", { width: 360, height: 180, className: "etalonnage__courbe", "aria-label": "Champ selon le zoom" });
  const bCourbe = el("button", { type: "button", textContent: "Tracer la courbe du zoom" });
  bCourbe.addEventListener("click", async () => {
    const r = await porte("/api/fov", { courbe: true }, "Courbe du zoom lue");
    if (r && Array.isArray(r.courbe))
      tracer(courbeZoom, [{ nom: "mesuré", couleur: "#4caf50", points: r.courbe.map((c) => [c.z, c.mesure]) },
        { nom: "estimé", couleur: "#9aa4ae", points: r.courbe.map((c) => [c.z, c.estime]) }], "zoom", "champ (°)");
  });
  const allerZoom = champNombre("Zoom visé (0 à 1)", "etalonnage-aller-zoom");
  const bAller = el("button", { type: "button", textContent: "Aller à ce zoom" });
  bAller.addEventListener("click", () => porte("/api/fov", { aller_zoom: Number(allerZoom.champ.value) }, "Zoom demandé"));
  const rc = {};
  for (const [k, libelle] of [
    ["zoom_depart", "Zoom de départ (0 à 1)"], ["zoom_arrivee", "Zoom d'arrivée (0 à 1)"],
    ["largeur_depart", "Largeur au départ (part de l'image, 0 à 1)"], ["largeur_arrivee", "Largeur à l'arrivée (part de l'image, 0 à 1)"],
  ]) rc[k] = champNombre(libelle, "etalonnage-" + k);
  const bRecadrage = el("button", { type: "button", textContent: "Mesurer par recadrage" });
  bRecadrage.addEventListener("click", () => {
    const corps = { recadrage: true };
    for (const [k, c] of Object.entries(rc)) corps[k] = Number(c.champ.value);
    porte("/api/fov", corps, "Recadrage mesuré");
  });
  const zoom = bloc("Zoom", [courbeZoom, bCourbe, rangee([allerZoom.label, bAller]),
    el("p", { className: "etalonnage__aide", textContent: "Recadrage : la largeur d'un même objet (fraction de l'image) à deux zooms." }),
    rangee([rc.zoom_depart.label, rc.largeur_depart.label]), rangee([rc.zoom_arrivee.label, rc.largeur_arrivee.label]), bRecadrage]);

  // ---- the door: erasures, optical axis, profiles
  const effacer = (action, libelle, extra = {}) => {
    const b = el("button", { type: "button", textContent: libelle });
    b.addEventListener("click", async () => {
      if (await demander(libelle + " ? La mesure sera perdue.", libelle)) porte("/api/etalonnage", { action, ...extra }, libelle + " : fait.");
    });
    return b;
  };
  const axeX = champNombre("Axe optique : place horizontale (0 à 1)", "etalonnage-axe-x");
  const axeY = champNombre("Axe optique : place verticale (0 à 1)", "etalonnage-axe-y");
  const bAxe = el("button", { type: "button", textContent: "Poser l'axe optique" });
  bAxe.addEventListener("click", () => porte("/api/etalonnage", { action: "axe", x: Number(axeX.champ.value), y: Number(axeY.champ.value) }, "Axe optique posé"));
  const nomProfil = el("input", { type: "text", id: "etalonnage-profil", maxLength: 60 });
  const lProfil = el("label", { textContent: "Profil " });
  lProfil.append(nomProfil);
  const profils = el("select", { "aria-label": "Profils enregistrés" });
  const lireProfils = (r) => {
    if (!r || !Array.isArray(r.profils)) return;
    profils.replaceChildren(...r.profils.map((x) => {
      const n = typeof x === "string" ? x : x.nom || x.name || "";
      return el("option", { value: n, textContent: n });
    }));
  };
  const profil = (action, libelle, nom) => {
    const b = el("button", { type: "button", textContent: libelle });
    b.addEventListener("click", async () => lireProfils(await porte("/api/etalonnage", { action, nom: nom() }, libelle + " : fait.")));
    return b;
  };
  const reglages = bloc("Effacer, axe optique, profils", [
    rangee([effacer("effacer_vitesse", "Effacer les vitesses"), effacer("effacer_champ", "Effacer le champ"),
      effacer("effacer_angle", "Effacer les mesures en tournant"), effacer("effacer_zoom", "Effacer les mesures en zoomant")]),
    rangee([effacer("effacer_coefficient", "Effacer la course pan", { axe: "pan", cote: "" }),
      effacer("effacer_coefficient", "Effacer la course tilt", { axe: "tilt", cote: "" })]),
    rangee([axeX.label, axeY.label, bAxe]),
    rangee([lProfil, profil("profil_enregistrer", "Enregistrer le profil", () => nomProfil.value.trim())]),
    rangee([profils, profil("profil_appliquer", "Appliquer", () => profils.value), profil("profil_supprimer", "Supprimer", () => profils.value)])]);
  reglages.addEventListener("toggle", async () => {
    if (reglages.open) lireProfils(await porte("/api/etalonnage", {}));
  });

  // ---- inventory
  const inventaire = el("div", { className: "etalonnage__arbre", id: "etalonnage-inventaire" });
  const bInventaire = el("button", { type: "button", textContent: "Lire l'inventaire ONVIF" });
  bInventaire.addEventListener("click", async () => {
    inventaire.replaceChildren(el("p", { textContent: "Lecture de l'inventaire…" }));
    const r = await porte("/api/inventaire", {}, "Inventaire lu");
    inventaire.replaceChildren(r && r.ok !== false ? arbre(r) : el("p", { textContent: r ? r.raison || "" : "" }));
  });
  const blocInventaire = bloc("Inventaire ONVIF (lecture seule)", [bInventaire, inventaire]);

  // ---- trace
  const trace = el("ol", { className: "etalonnage__trace", id: "etalonnage-trace", "aria-label": "Échanges avec les caméras" });
  const lectures = el("input", { type: "checkbox" });
  const lLectures = el("label", { textContent: " Avec les lectures" });
  lLectures.prepend(lectures);
  const blocTrace = bloc("Échanges avec les moteurs", [lLectures, trace], "etalonnage-bloc-trace");
  async function lireTrace() {
    if (!blocTrace.open) return;
    try {
      const q = "/api/trace?depuis=" + encodeURIComponent(Object.entries(etat.trace).map(([k, v]) => k + ":" + v).join(",")) +
        (lectures.checked ? "&lectures=1" : "");
      const r = await contexte.lireJson(q);
      if (r.curseurs && typeof r.curseurs === "object") etat.trace = r.curseurs;
      const f = document.createDocumentFragment();
      for (const e of Array.isArray(r.echanges) ? r.echanges : [])
        f.append(el("li", { className: e.lecture ? "etalonnage__lecture" : "",
          textContent: [e.camera, String(e.envoye || ""), "→ " + String(e.recu || ""), e.ms != null ? e.ms + " ms" : ""].filter(Boolean).join(" · ") }));
      trace.append(f);
      while (trace.children.length > TRACE_LIGNES) trace.firstElementChild.remove();
    } catch (e) {
      dire(e.message, true);
    }
  }
  // Read only while its block is open in the shown tab.
  const sondageTrace = sondage(contexte, TRACE_PERIODE_MS, lireTrace);
  blocTrace.addEventListener("toggle", () => sondageTrace.maintenant());

  racine.append(titre, el("section", { className: "etalonnage__vitesses" }, [bVitesses, resume, courbeVitesse, progres]),
    deux, blocTrois, horizon, zoom, reglages, blocInventaire, blocTrace, message);

  // ---- the measured state, from the telemetry
  contexte.surRecord((r) => {
    const id = contexte.cameraSelectionnee();
    const c = contexte.cameras().find((x) => x.id === id);
    const v = c && c.etalonnage && c.etalonnage.vitesse;
    const cle = JSON.stringify([id, c && c.name, c && c.has_ptz, c && c.calibrating, v, c && c.etalonnage && c.etalonnage.angle && c.etalonnage.angle.courbe]);
    if (cle === etat.cle) return;
    etat.cle = cle;
    titre.textContent = c ? "Étalonnage de « " + c.name + " »" + (c.has_ptz ? "" : " — sans moteurs") : "Aucune caméra";
    bVitesses.disabled = !c || !c.has_ptz || !!c.calibrating;
    bVitesses.textContent = c && c.calibrating ? "Mesure en cours…" : "Mesurer les vitesses";
    courbeVitesse.dataset.etat = c && c.calibrating ? "mesure" : "repos";
    if (!v) return;
    resume.textContent = v.points ? "Vitesses mesurées : " + v.points + " points en pan, " + v.tilt + " en tilt, " + v.zoom +
      " en zoom" + (v.le ? " (le " + v.le + ")" : "") + "." : "Vitesses non mesurées : les valeurs par défaut servent.";
    courbeVitesse.dataset.points = String(v.points || 0);
    // The record counts the points; the curves themselves come from the door.
    if (contexte.onglet.visible()) lireCourbes();
  });
  contexte.onglet.surVisibilite((vu) => {
    if (vu) lireCourbes();
  });

  const paire = (x) => (Array.isArray(x) ? [Number(x[0]), Number(x[1])]
    : [Number(x.v ?? x.vitesse ?? x.commande ?? x.x), Number(x.deg_s ?? x.dps ?? x.y)]);
  let courbesEnCours = false, courbesEncore = false;
  async function lireCourbes() {
    if (courbesEnCours) {
      courbesEncore = true;
      return;
    }
    courbesEnCours = true;
    try {
      const r = await contexte.posterJson("/api/etalonnage", {});
      lireProfils(r);
      const v = r && r.etat && r.etat.vitesse;
      if (v) tracer(courbeVitesse, [
        { nom: "pan", couleur: "#4caf50", points: (v.courbe || []).map(paire) },
        { nom: "tilt", couleur: "#42a5f5", points: (v.tilt_courbe || []).map(paire) },
        { nom: "zoom", couleur: "#ffc107", points: (v.zoom_courbe || []).map(paire) }], "commande", "vitesse (°/s)");
    } catch (e) {
      dire(e.message, true);
    } finally {
      courbesEnCours = false;
      if (courbesEncore) {
        courbesEncore = false;
        lireCourbes();
      }
    }
  }
  return {};
}
