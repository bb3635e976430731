// The people panel: the known people with their reference thumbnails, mode and name; a
// reference added from the person designated on the live picture or from a photo (picker or
// drop, the people found drawn on it to pick one); a reference removed, a person forgotten; the
// recognition thresholds. The list is read from /api/identities while the tab is shown.
import { el, dernierMessage, zoneMessage, envoyeur, sondage, boiteConfirmation } from "./outils.js";

const PERIODE_MS = 2000;
const MODES = [["deux", "Corps et visage"], ["corps", "Corps seul"], ["visage", "Visage seul"]];

const choixMode = (valeur, attributs = {}) => {
  const s = el("select", attributs);
  for (const [v, t] of MODES) s.append(el("option", { value: v, textContent: t }));
  s.value = valeur || "deux";
  return s;
};
const libelle = (texte, champ) => {
  const l = el("label", { textContent: texte + " " });
  l.append(champ);
  return l;
};
const source = (v) => (v.startsWith("data:") ? v : "data:image/jpeg;base64," + v);

export function monter(racine, contexte) {
  const etat = { cle: "", seuils: "", designee: "" };
  const { element: message, dire } = zoneMessage("personnes");
  contexte.journal.surNouvelles((nouvelles) => {
    if (!contexte.onglet.visible()) return;
    const m = dernierMessage(nouvelles, "personnes");
    if (m) dire(m.texte, m.erreur);
  });
  const envoyerSeul = envoyeur(contexte, dire);
  const envoyer = (action, membres) => {
    if (!envoyerSeul(action, membres)) return false;
    lecture.bientot(400);
    return true;
  };

  // ---- from the live picture
  const designee = el("p", { id: "personnes-designee", className: "personnes__designee" });
  const nomLive = el("input", { type: "text", id: "personnes-nom-live", maxLength: 60 });
  const modeLive = choixMode("deux", { id: "personnes-mode-live" });
  const bLive = el("button", { type: "button", id: "personnes-ajouter-live", textContent: "Ajouter la personne désignée" });
  const bNommer = el("button", { type: "button", textContent: "Nommer la personne suivie" });
  const live = el("fieldset", { className: "personnes__bloc" }, [el("legend", { textContent: "Depuis l'image en direct" }),
    designee, libelle("Nom", nomLive), libelle("Reconnaître par", modeLive), el("div", { className: "personnes__boutons" }, [bLive, bNommer])]);
  bLive.addEventListener("click", () => {
    const r = contexte.record() || {};
    const camera = typeof r.detail_camera === "number" ? r.detail_camera : contexte.cameraSelectionnee();
    const nom = nomLive.value.trim();
    if (!nom) return dire("Saisissez un nom.", true);
    envoyer("identity_add_live", { name: nom, camera_id: camera, track_id: r.designee ?? null, mode: modeLive.value });
  });
  bNommer.addEventListener("click", () => {
    const nom = nomLive.value.trim();
    if (!nom) return dire("Saisissez un nom.", true);
    envoyer("name_identity", { name: nom, mode: modeLive.value });
  });

  // ---- from a photo
  const fichier = el("input", { type: "file", id: "personnes-photo", accept: "image/*,.heic,.heif" });
  const zone = el("div", { id: "personnes-depot", className: "personnes__depot", tabIndex: 0,
    textContent: "Déposez une photo ici ou choisissez un fichier", "aria-label": "Déposer une photo" });
  const vue = el("div", { className: "personnes__photo", hidden: true });
  const image = el("img", { alt: "Photo envoyée" });
  const calque = el("canvas", { className: "personnes__calque", "aria-label": "Personnes trouvées sur la photo" });
  vue.append(image, calque);
  const nomPhoto = el("input", { type: "text", id: "personnes-nom-photo", maxLength: 60 });
  const modePhoto = choixMode("deux", { id: "personnes-mode-photo" });
  const bPhoto = el("button", { type: "button", id: "personnes-ajouter-photo", textContent: "Ajouter la personne choisie", disabled: true });
  const bAbandon = el("button", { type: "button", textContent: "Abandonner la photo", disabled: true });
  const photo = el("fieldset", { className: "personnes__bloc" }, [el("legend", { textContent: "Depuis une photo" }),
    zone, libelle("Fichier", fichier), vue, libelle("Nom", nomPhoto), libelle("Reconnaître par", modePhoto),
    el("div", { className: "personnes__boutons" }, [bPhoto, bAbandon])]);
  const analyse = { personnes: [], choisie: null, url: "" };

  function dessiner() {
    const w = image.naturalWidth, h = image.naturalHeight;
    if (!w || !h) return;
    calque.width = w;
    calque.height = h;
    const ctx = calque.getContext("2d");
    ctx.clearRect(0, 0, w, h);
    ctx.lineWidth = Math.max(2, w / 200);
    ctx.font = Math.max(12, w / 30) + "px sans-serif";
    for (const p of analyse.personnes) {
      const choisie = p.i === analyse.choisie;
      ctx.strokeStyle = choisie ? "#4caf50" : "#ffc107";
      ctx.strokeRect(p.x1 * w, p.y1 * h, (p.x2 - p.x1) * w, (p.y2 - p.y1) * h);
      ctx.fillStyle = ctx.strokeStyle;
      ctx.fillText(String(p.i + 1), p.x1 * w + 4, p.y1 * h + Math.max(12, w / 30));
    }
    calque.dataset.personnes = String(analyse.personnes.length);
    calque.dataset.choisie = analyse.choisie === null ? "" : String(analyse.choisie);
  }
  image.addEventListener("load", dessiner);
  calque.addEventListener("click", (ev) => {
    const b = calque.getBoundingClientRect();
    const x = (ev.clientX - b.left) / b.width, y = (ev.clientY - b.top) / b.height;
    const p = analyse.personnes.find((q) => x >= q.x1 && x <= q.x2 && y >= q.y1 && y <= q.y2);
    if (!p) return;
    analyse.choisie = p.i;
    bPhoto.disabled = false;
    dire("Personne " + (p.i + 1) + " choisie" + (p.visage ? " (visage vu)" : "") + ".");
    dessiner();
  });

  async function envoyerPhoto(f) {
    if (!f) return;
    dire("Analyse de la photo…");
    bPhoto.disabled = true;
    analyse.personnes = [];
    analyse.choisie = null;
    try {
      const rep = await contexte.requete("/api/photo", { method: "POST", body: f,
        headers: { "Content-Type": f.type || "application/octet-stream" } });
      const r = await rep.json();
      if (!r.ok) return dire("Photo refusée : " + (r.raison || "illisible"), true);
      analyse.personnes = Array.isArray(r.personnes) ? r.personnes : [];
      if (analyse.url) URL.revokeObjectURL(analyse.url);
      // A photo the browser cannot show (HEIC) comes back as the engine's preview.
      analyse.url = r.apercu ? "" : URL.createObjectURL(f);
      image.src = r.apercu || analyse.url;
      vue.hidden = false;
      bAbandon.disabled = false;
      if (analyse.personnes.length === 1) {
        analyse.choisie = analyse.personnes[0].i;
        bPhoto.disabled = false;
      }
      dire(analyse.personnes.length ? analyse.personnes.length + " personne(s) trouvée(s) : cliquez celle à reconnaître."
        : "Personne trouvée sur cette photo.", !analyse.personnes.length);
      dessiner();
    } catch (e) {
      dire(e.message, true);
    }
  }
  fichier.addEventListener("change", () => envoyerPhoto(fichier.files[0]));
  zone.addEventListener("dragover", (ev) => {
    ev.preventDefault();
    zone.classList.add("personnes__depot--survol");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("personnes__depot--survol"));
  zone.addEventListener("drop", (ev) => {
    ev.preventDefault();
    zone.classList.remove("personnes__depot--survol");
    const f = ev.dataTransfer && ev.dataTransfer.files && ev.dataTransfer.files[0];
    if (f) envoyerPhoto(f);
  });
  function fermerPhoto() {
    vue.hidden = true;
    bPhoto.disabled = true;
    bAbandon.disabled = true;
    analyse.personnes = [];
    analyse.choisie = null;
    fichier.value = "";
  }
  bPhoto.addEventListener("click", async () => {
    const nom = nomPhoto.value.trim();
    if (!nom) return dire("Saisissez un nom.", true);
    try {
      const r = await contexte.posterJson("/api/photo", { i: analyse.choisie, nom, corps: true, visage: true, mode: modePhoto.value });
      if (!r.ok) return dire("Référence refusée : " + (r.raison || ""), true);
      dire("« " + r.nom + " » " + r.geste + " : " + r.references + " référence(s).");
      fermerPhoto();
      lecture.maintenant();
    } catch (e) {
      dire(e.message, true);
    }
  });
  bAbandon.addEventListener("click", async () => {
    fermerPhoto();
    try {
      await contexte.posterJson("/api/photo", { abandon: true });
      dire("Photo abandonnée.");
    } catch (e) {
      dire(e.message, true);
    }
  });

  // ---- thresholds, from the telemetry
  const seuilCorps = el("input", { type: "number", id: "personnes-seuil-corps", min: 0.3, max: 0.95, step: 0.01 });
  const seuilVisage = el("input", { type: "number", id: "personnes-seuil-visage", min: 0.15, max: 0.9, step: 0.01 });
  const seuils = el("fieldset", { className: "personnes__bloc" }, [el("legend", { textContent: "Seuils de reconnaissance" }),
    libelle("Corps", seuilCorps), libelle("Visage", seuilVisage)]);
  for (const champ of [seuilCorps, seuilVisage])
    champ.addEventListener("change", () => envoyer("set_reid_seuils", { corps: Number(seuilCorps.value), visage: Number(seuilVisage.value) }));

  const liste = el("ul", { className: "personnes__liste", "aria-label": "Personnes connues" });
  const vide = el("p", { className: "panneau__vide", textContent: "Aucune personne connue." });
  racine.append(el("h2", { textContent: "Personnes connues" }), liste, vide, live, photo, seuils, message);

  contexte.surRecord((r) => {
    const s = r && r.studio && r.studio.reid_seuils;
    const cle = s ? s.corps + "|" + s.visage : "";
    if (cle !== etat.seuils && document.activeElement !== seuilCorps && document.activeElement !== seuilVisage) {
      etat.seuils = cle;
      if (s) {
        seuilCorps.value = String(s.corps);
        seuilVisage.value = String(s.visage);
      }
    }
    const d = r ? (r.designee == null ? "Aucune personne désignée : cliquez quelqu'un sur l'image."
      : "Personne désignée : piste " + r.designee + (r.designee_nom ? " (« " + r.designee_nom + " »)" : "")) : "";
    if (d !== etat.designee) {
      etat.designee = d;
      designee.textContent = d;
    }
  });

  function fiche(p) {
    const li = el("li", { className: "personnes__fiche" });
    li.dataset.nom = p.name;
    const vignettes = el("div", { className: "personnes__vignettes" });
    for (const [kind, liste] of [["corps", p.vignettes_corps], ["visage", p.vignettes_visage]]) {
      (Array.isArray(liste) ? liste : []).forEach((v, index) => {
        const b = el("figure", { className: "personnes__vignette personnes__vignette--" + kind });
        if (v) b.append(el("img", { src: source(v), alt: (kind === "corps" ? "Corps " : "Visage ") + (index + 1) }));
        else b.append(el("span", { textContent: kind === "corps" ? "Corps" : "Visage" }));
        const x = el("button", { type: "button", textContent: "×", title: "Retirer cette référence",
          "aria-label": "Retirer la référence " + kind + " " + (index + 1) + " de " + p.name });
        x.addEventListener("click", () => envoyer("identity_ref_remove", { name: p.name, kind, index }));
        b.append(x);
        vignettes.append(b);
      });
    }
    const mode = choixMode(p.mode, { "aria-label": "Reconnaître " + p.name + " par", className: "personnes__mode" });
    mode.addEventListener("change", () => {
      const voulu = mode.value;
      mode.value = p.mode;
      envoyer("identity_mode", { name: p.name, mode: voulu });
    });
    const bOublier = el("button", { type: "button", textContent: "Oublier", className: "personnes__oublier" });
    bOublier.addEventListener("click", async () => {
      if (await demander("Oublier « " + p.name + " » et toutes ses références ?", "Oublier")) envoyer("forget_identity", { name: p.name });
    });
    const vu = p.visible ? "à l'image (caméra " + p.camera_id + ", " + p.par + ")" : "pas à l'image";
    li.append(el("div", { className: "personnes__tete" }, [
      el("strong", { className: "personnes__nom", textContent: p.name }),
      el("span", { className: "personnes__compte", textContent: p.corps + " corps · " + p.visages + " visage(s) · " + vu }),
      mode, bOublier]), vignettes);
    return li;
  }

  const demander = boiteConfirmation(racine, "personnes-confirmer", "personnes");
  const lecture = sondage(contexte, PERIODE_MS, async () => {
    try {
      const l = await contexte.lireJson("/api/identities");
      const fiches = Array.isArray(l) ? l : [];
      const cle = JSON.stringify(fiches);
      if (cle !== etat.cle) {
        etat.cle = cle;
        vide.hidden = fiches.length > 0;
        liste.replaceChildren(...fiches.map(fiche));
      }
    } catch (e) {
      dire(e.message, true);
    }
  });
  return {};
}
