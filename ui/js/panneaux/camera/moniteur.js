// The tuning monitor: the chosen camera's picture with the tracks, heads, the dead zone and the
// aim point of the telemetry drawn over it, the six dots of the tracking chain and their
// sentence; a click on a person designates it, a double click (or a click on the person
// already designated) makes the camera follow it. The same boxes are drawn and clickable over
// the programme monitor.

import { el } from "./outils.js";

const COULEURS = { ok: "#43a047", attention: "#f9a825", panne: "#e53935" };

function dansBoite(p, t) {
  return p && p.x >= t.x1 && p.x <= t.x2 && p.y >= t.y1 && p.y <= t.y2;
}

// The smallest box under the point (a person in front of another is the smaller one).
function pisteSous(pistes, p) {
  let choisie = null;
  for (const t of pistes || []) {
    if (!dansBoite(p, t)) continue;
    if (!choisie || (t.x2 - t.x1) * (t.y2 - t.y1) < (choisie.x2 - choisie.x1) * (choisie.y2 - choisie.y1)) choisie = t;
  }
  return choisie;
}

function dessinerPistes(ctx, repere, pistes, designee, suivie) {
  ctx.lineWidth = 2 * repere.ratio;
  ctx.font = 12 * repere.ratio + "px system-ui, sans-serif";
  for (const t of pistes || []) {
    const [x1, y1] = repere.versEcran(t.x1, t.y1);
    const [x2, y2] = repere.versEcran(t.x2, t.y2);
    const couleur = t.id === suivie ? "#e53935" : t.id === designee ? "#f9a825" : "#4fc3f7";
    ctx.strokeStyle = couleur;
    ctx.strokeRect(x1, y1, x2 - x1, y2 - y1);
    if (Array.isArray(t.tete) && t.tete.length === 4) {
      const [a, b] = repere.versEcran(t.tete[0], t.tete[1]);
      const [c, d] = repere.versEcran(t.tete[2], t.tete[3]);
      ctx.setLineDash([4 * repere.ratio, 3 * repere.ratio]);
      ctx.strokeRect(a, b, c - a, d - b);
      ctx.setLineDash([]);
    }
    const texte = "#" + t.id + (t.etat ? " · " + t.etat : "");
    const l = ctx.measureText(texte).width + 6 * repere.ratio;
    ctx.fillStyle = "rgba(0,0,0,0.6)";
    ctx.fillRect(x1, y1 - 16 * repere.ratio, l, 16 * repere.ratio);
    ctx.fillStyle = couleur;
    ctx.fillText(texte, x1 + 3 * repere.ratio, y1 - 4 * repere.ratio);
  }
}

// The aim cross and the dead zone around it, as the engine draws them.
function dessinerVisee(ctx, repere, v) {
  if (!v || typeof v.x !== "number" || typeof v.y !== "number") return;
  const r = repere.ratio;
  if (typeof v.dx === "number" && typeof v.dy === "number") {
    const [x1, y1] = repere.versEcran(v.x - v.dx, v.y - v.dy);
    const [x2, y2] = repere.versEcran(v.x + v.dx, v.y + v.dy);
    ctx.strokeStyle = "rgba(255,255,255,0.7)";
    ctx.setLineDash([6 * r, 4 * r]);
    ctx.lineWidth = 1.5 * r;
    ctx.strokeRect(x1, y1, x2 - x1, y2 - y1);
    ctx.setLineDash([]);
  }
  const [cx, cy] = repere.versEcran(v.x, v.y);
  ctx.strokeStyle = "#ffeb3b";
  ctx.lineWidth = 2 * r;
  ctx.beginPath();
  ctx.moveTo(cx - 10 * r, cy);
  ctx.lineTo(cx + 10 * r, cy);
  ctx.moveTo(cx, cy - 10 * r);
  ctx.lineTo(cx, cy + 10 * r);
  ctx.stroke();
}

export function monterMoniteur(racine, contexte) {
  const image = new contexte.ImageCamera(null, { repli: "instantanes", periodeMs: 200 });
  image.element.classList.add("camera-moniteur__image");
  image.element.id = "camera-moniteur";
  const pastilles = el("ol", { class: "camera-fil", id: "camera-fil", "aria-label": "Chaîne du suivi" });
  const phrase = el("p", { class: "camera-fil__phrase", id: "camera-fil-phrase", role: "status" });
  const aide = el("p", { class: "camera-aide", texte: "Clic sur une personne : la désigner ; double clic : la suivre." });
  const suivre = el("button", { type: "button", id: "camera-suivre", texte: "Suivre la personne désignée" });
  const lacher = el("button", { type: "button", id: "camera-lacher", texte: "Relâcher le suivi" });
  const tous = el("input", { type: "checkbox", id: "camera-suivi-tous" });
  const lTous = el("label", { class: "case" }, tous, el("span", { texte: "Suivi sur toutes les caméras" }));
  racine.append(image.element, el("div", { class: "camera-fil__bloc" }, pastilles, phrase), aide,
    el("div", { class: "rangee" }, suivre, lacher, lTous));

  let camera = null;
  let ouvert = null; // the camera whose detail the engine was asked to keep
  let dernierFil = "";
  let demandeA = 0;

  const etat = () => {
    const r = contexte.record() || {};
    const cam = contexte.cameras().find((c) => c.id === camera) || {};
    return { r, cam };
  };

  // The engine keeps the tracks of one camera's detail only while asked.
  const demanderDetail = () => {
    const voulu = contexte.onglet.visible() ? camera : null;
    if (voulu === ouvert) return;
    if (ouvert !== null) contexte.envoyer("camera_detail", { camera_id: ouvert, value: false });
    if (voulu !== null) contexte.envoyer("camera_detail", { camera_id: voulu, value: true });
    ouvert = voulu;
    demandeA = performance.now();
  };

  image.ajouterCalque((ctx, repere) => {
    const { r, cam } = etat();
    if (r.detail_camera !== camera) return;
    dessinerVisee(ctx, repere, r.visee_detail);
    dessinerPistes(ctx, repere, r.tracks_detail, r.designee, cam.suivi_piste);
  });

  const designer = (camId, t) => {
    contexte.envoyer("designer_piste", { track_id: t.id, camera_id: camId });
  };
  const suivrePiste = (camId, id) => contexte.envoyer("suivre_piste", { camera_id: camId, track_id: id });

  image.surPointeur((ev, point) => {
    if (ev.type !== "click" && ev.type !== "dblclick") return false;
    const { r } = etat();
    if (r.detail_camera !== camera) return false;
    const t = pisteSous(r.tracks_detail, point);
    if (!t) return false;
    if (ev.type === "dblclick") suivrePiste(camera, t.id);
    else if (ev.detail === 1) designer(camera, t);
    return true;
  });

  // Over the programme: the programme's tracks, in the programme picture's fractions.
  const programme = contexte.moniteurs && contexte.moniteurs.programme;
  if (programme) {
    programme.ajouterCalque((ctx, repere) => {
      const r = contexte.record() || {};
      dessinerPistes(ctx, repere, r.tracks, r.designee, null);
    });
    programme.surPointeur((ev, point) => {
      if (ev.type !== "click" && ev.type !== "dblclick") return false;
      const r = contexte.record() || {};
      const t = pisteSous(r.tracks, point);
      const pgm = r.studio && r.studio.program;
      if (!t || typeof pgm !== "number") return false;
      if (ev.type === "dblclick") suivrePiste(pgm, t.id);
      else if (ev.detail === 1) designer(pgm, t);
      return true;
    });
  }

  suivre.addEventListener("click", () => {
    const { r } = etat();
    if (camera === null || typeof r.designee !== "number") {
      contexte.noter("Suivre : désignez d'abord une personne sur le moniteur de réglage");
      return;
    }
    suivrePiste(camera, r.designee);
  });
  lacher.addEventListener("click", () => {
    if (camera !== null) contexte.envoyer("suivre_piste", { camera_id: camera });
  });
  tous.addEventListener("change", () => contexte.envoyer("studio_track_all", { value: tous.checked }));

  const rendreFil = (fil) => {
    const cle = JSON.stringify(fil || null);
    if (cle === dernierFil) return;
    dernierFil = cle;
    pastilles.replaceChildren();
    const liste = (fil && Array.isArray(fil.pastilles)) ? fil.pastilles : [];
    for (const p of liste) {
      const li = el("li", { class: "camera-fil__pastille camera-fil__pastille--" + (p.etat || "inconnu"), title: p.texte || "" },
        el("span", { class: "camera-fil__point", style: "background:" + (COULEURS[p.etat] || "#666") }),
        el("span", { texte: p.nom || "" }));
      li.dataset.etat = p.etat || "";
      pastilles.append(li);
    }
    phrase.textContent = fil && fil.phrase ? fil.phrase : liste.length ? "" : "Chaîne du suivi : aucune caméra réglée";
  };

  return {
    image,
    changer(id) {
      if (id === camera) return;
      camera = id;
      image.changerCible(id);
      demanderDetail();
      image.redessiner();
    },
    visibilite() {
      demanderDetail();
    },
    rendre(r) {
      const studio = r.studio || {};
      if (tous.checked !== !!studio.track_all && document.activeElement !== tous) tous.checked = !!studio.track_all;
      const cam = contexte.cameras().find((c) => c.id === camera);
      image.raison(cam && cam.state !== "online" ? (cam.error || cam.state || "") : "");
      rendreFil(r.detail_camera === camera ? r.fil_detail : null);
      // The link came back: the engine forgot what this page had asked.
      if (ouvert !== null && r.detail_camera !== ouvert && contexte.onglet.visible() && performance.now() - demandeA > 2000) {
        ouvert = null;
        demanderDetail();
      }
      image.redessiner();
      if (programme) programme.redessiner();
    },
  };
}
