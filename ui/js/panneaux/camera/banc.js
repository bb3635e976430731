// The group bench: a row of synthetic people and the framing rules' group sliders run through
// the engine's group frame; the page holds the bench's state and sends it back at each pass.
// Passes run only while the bench is open and the tab shown.

import { el, champ, sondage, nombre } from "./outils.js";

const PERIODE_MS = 200;
const CHAMPS = [
  ["nombre", "Personnes", 1, 4, 1, 2],
  ["ecartement", "Écartement", 0, 6, 0.1, 0.5],
  ["profondeur", "Taille des têtes", 0.01, 0.3, 0.01, 0.06],
  ["eloignement", "Éloignement de la dernière", 0, 8, 0.1, 0],
  ["maximum", "Groupe au plus", 1, 16, 1, 4],
];
const REGLES = [
  ["groupe_ecart", "Écart de groupe", 0, 5, 0.05, 1],
  ["groupe_entree_s", "Entrée dans le groupe (s)", 0, 10, 0.1, 2],
  ["groupe_hysteresis", "Hystérésis (%)", 0, 100, 1, 15],
];

export function monterBanc(racine, contexte) {
  const details = el("details", { id: "camera-banc", class: "groupe" }, el("summary", { texte: "Banc des groupes" }));
  const valeurs = {};
  const regles = {};
  const ajouter = (liste, cible, prefixe) => {
    for (const [cle, texte, min, max, pas, defaut] of liste) {
      cible[cle] = defaut;
      const r = el("input", { type: "range", id: prefixe + cle, min: String(min), max: String(max), step: String(pas), value: String(defaut) });
      const o = el("output", { for: prefixe + cle, class: "valeur", texte: String(defaut) });
      r.addEventListener("input", () => {
        cible[cle] = Number(r.value);
        o.textContent = r.value;
      });
      details.append(champ(texte, el("span", { class: "curseur" }, r, o)));
    }
  };
  ajouter(CHAMPS, valeurs, "camera-banc-");
  ajouter(REGLES, regles, "camera-banc-regle-");
  const toile = el("canvas", { id: "camera-banc-image", class: "camera-trace", width: 320, height: 180, "aria-label": "Personnes du banc et cadre du groupe" });
  const texte = el("p", { class: "reponse", id: "camera-banc-etat", role: "status" });
  details.append(toile, texte);
  racine.append(details);

  let etat = null;
  const debut = performance.now();
  const passe = async () => {
    const a = (contexte.record() || {}).analyse || {};
    // The live rules, with the bench's own group sliders over them.
    const corps = { ...valeurs, now: (performance.now() - debut) / 1000, etat, regles: { ...(a.cadrage || {}), ...regles } };
    let r;
    try {
      r = await contexte.posterJson("/api/cadrage-simulation", corps);
    } catch (e) {
      texte.textContent = e.message;
      etat = null;
      throw e;
    }
    etat = r.etat === undefined ? null : r.etat;
    dessiner(r);
  };
  const dessiner = (r) => {
    const ctx = toile.getContext("2d");
    const w = toile.width;
    const h = toile.height;
    ctx.fillStyle = "#20252e";
    ctx.fillRect(0, 0, w, h);
    ctx.strokeStyle = "#4fc3f7";
    for (const p of r.personnes || []) ctx.strokeRect(p.x * w, p.y * h, p.w * w, p.h * h);
    const c = r.groupe && r.groupe.cadre;
    if (Array.isArray(c) && c.length === 4) {
      ctx.strokeStyle = "#ffeb3b";
      ctx.lineWidth = 2;
      const l = c[2] > c[0] ? c[2] - c[0] : c[2];
      const hh = c[3] > c[1] ? c[3] - c[1] : c[3];
      ctx.strokeRect(c[0] * w, c[1] * h, l * w, hh * h);
      ctx.lineWidth = 1;
    }
    const g = r.groupe || {};
    const membres = Array.isArray(g.membres) ? g.membres.length : null;
    texte.textContent = (membres !== null ? "Membres du groupe : " + membres : "Groupe calculé") +
      (Array.isArray(c) ? " · cadre " + c.map((v) => nombre(v, 2)).join(" ") : " · pas de cadre");
  };
  const s = sondage(passe, PERIODE_MS, () => details.open && contexte.onglet.visible());
  details.addEventListener("toggle", () => {
    if (details.open) s.relancer();
    else s.arreter();
  });
  return {
    visibilite(v) {
      if (v && details.open) s.relancer();
      else s.arreter();
    },
  };
}
