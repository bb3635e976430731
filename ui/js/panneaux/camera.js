// The camera panel: everything a camera operator does to the camera being tuned (the studio's
// selected camera, else the programme's): the tuning monitor with the tracks and the tracking
// chain, manual motion, position, framing, analysis, image, video format, role and rest pose.
// Contract: principal.js (what `contexte` holds).

import { el } from "./camera/outils.js";
import { monterMoniteur } from "./camera/moniteur.js";
import { monterManuel } from "./camera/manuel.js";
import { monterReglages } from "./camera/reglages.js";
import { monterBanc } from "./camera/banc.js";

export function monter(racine, contexte) {
  const choix = el("select", { id: "camera-choix" });
  const tete = el("div", { class: "camera-tete" }, el("label", { for: "camera-choix", texte: "Caméra réglée" }), choix);
  const moniteur = el("section", { class: "camera-bloc", "aria-label": "Moniteur de réglage" });
  const manuel = el("section", { class: "camera-bloc", "aria-label": "Pilotage manuel" });
  const reglages = el("section", { class: "camera-bloc camera-reglages", "aria-label": "Réglages de la caméra" });
  racine.append(tete, moniteur, manuel, reglages);

  let camera = null;
  const cameraDe = () => camera;
  const m = monterMoniteur(moniteur, contexte);
  const man = monterManuel(manuel, contexte, cameraDe);
  const reg = monterReglages(reglages, contexte, cameraDe);
  const banc = monterBanc(reglages, contexte);

  choix.addEventListener("change", () => {
    const id = Number(choix.value);
    if (Number.isInteger(id)) contexte.selectionner(id);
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
    if (camera !== null && choix.value !== String(camera)) choix.value = String(camera);
    m.rendre(r);
    man.rendre(r);
    reg.rendre(r);
  };
  contexte.surRecord(rendre);
  contexte.onglet.surVisibilite((v) => {
    m.visibilite(v);
    reg.visibilite(v);
    banc.visibilite(v);
  });
  contexte.journal.surNouvelles((nouvelles) => {
    for (const l of nouvelles) reg.reponse(l);
  });
  if (contexte.onglet.visible()) reg.visibilite(true);
  return {};
}
