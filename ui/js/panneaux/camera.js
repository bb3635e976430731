// The camera panel: everything a camera operator does to the camera being tuned (the studio's
// selected camera, else the programme's): the tuning monitor with the tracks and the tracking
// chain, manual motion, position, framing, analysis, image, video format, role and rest pose.
// Contract: principal.js (what `contexte` holds).

import { el } from "./camera/outils.js";
import { monterMoniteur } from "./camera/moniteur.js";
import { monterManuel } from "./camera/manuel.js";
import { monterReglages } from "./camera/reglages.js";
import { monterBanc } from "./camera/banc.js";
import { ligneDuVolet } from "./outils.js";

// How long the menu's choice waits for the engine to tune that camera.
const ATTENTE_SELECTION_MS = 3000;

export function monter(racine, contexte) {
  const choix = el("select", { id: "camera-choix" });
  const attente = el("span", { class: "camera-attente", id: "camera-attente", role: "status" });
  const tete = el("div", { class: "camera-tete" }, el("label", { for: "camera-choix", texte: "Caméra réglée" }), choix, attente);
  const moniteur = el("section", { class: "camera-bloc", "aria-label": "Moniteur de réglage" });
  const manuel = el("section", { class: "camera-bloc", "aria-label": "Pilotage manuel" });
  const reglages = el("section", { class: "camera-bloc camera-reglages", "aria-label": "Réglages de la caméra" });
  racine.append(tete, moniteur, manuel, reglages);

  let camera = null;
  // The camera chosen in the menu that the engine has not yet said it tunes: until it does, the
  // controls are greyed and act on no camera (the engine's camera is not the one the menu shows).
  let voulue = null;
  let finAttente = 0;
  const enAttente = () => voulue !== null && voulue !== camera;
  const cameraDe = () => (enAttente() ? null : camera);
  const m = monterMoniteur(moniteur, contexte);
  const man = monterManuel(manuel, contexte, cameraDe, {
    positionRepondue: () => reg.positionRepondue(),
    miseAuPoint: () => reg.miseAuPoint(),
  });
  const reg = monterReglages(reglages, contexte, cameraDe, () => man.rendre());
  const banc = monterBanc(reglages, contexte);

  const attendre = (oui) => {
    for (const s of [moniteur, manuel, reglages]) {
      s.inert = oui;
      s.classList.toggle("camera-bloc--attente", oui);
    }
    attente.textContent = oui ? "changement de caméra en cours…" : "";
  };
  const oublierAttente = () => {
    clearTimeout(finAttente);
    voulue = null;
    attendre(false);
  };
  choix.addEventListener("change", () => {
    const id = Number(choix.value);
    if (!Number.isInteger(id)) return;
    if (contexte.selectionner(id) === false || id === camera) {
      // Nothing sent (the link is down) or nothing to wait for: the menu shows the engine's camera.
      oublierAttente();
      if (camera !== null) choix.value = String(camera);
      return;
    }
    voulue = id;
    attendre(true);
    clearTimeout(finAttente);
    // An engine that never takes the choice (the camera closed meanwhile): its camera again.
    finAttente = setTimeout(() => {
      oublierAttente();
      const r = contexte.record();
      if (r) rendre(r);
    }, ATTENTE_SELECTION_MS);
  });

  let listeVue = "";
  const rendre = (r) => {
    const cams = contexte.cameras();
    const cle = JSON.stringify(cams.map((c) => [c.id, c.name]));
    if (cle !== listeVue) {
      listeVue = cle;
      choix.replaceChildren(...cams.map((c) => el("option", { value: String(c.id), texte: c.id + " · " + c.name })));
    }
    const id = contexte.cameraSelectionnee();
    if (id !== camera) {
      camera = id;
      m.changer(id);
      reg.changer();
    }
    if (voulue !== null && (voulue === camera || !cams.some((c) => c.id === voulue))) oublierAttente();
    const montree = enAttente() ? voulue : camera;
    if (montree !== null && choix.value !== String(montree)) choix.value = String(montree);
    m.rendre(r);
    man.rendre(r);
    reg.rendre(r);
  };
  contexte.surRecord(rendre);
  // The motors' state is the engine's: out of reach, it is no longer known.
  contexte.surEtatLien(() => man.rendre());
  contexte.onglet.surVisibilite((v) => {
    m.visibilite(v);
    reg.visibilite(v);
    banc.visibilite(v);
  });
  // Only the lines the engine marks as this panel's answer its controls.
  contexte.journal.surNouvelles((nouvelles) => {
    for (const l of nouvelles) if (ligneDuVolet(l, "camera")) reg.reponse(l);
  });
  if (contexte.onglet.visible()) reg.visibilite(true);
  return {};
}
