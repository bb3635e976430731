// The synchronisation panel: each camera's output delay with the picture as it leaves, and the
// clap test (the pictures as recorded, the raw sound's envelope under them, slid by the operator
// to the clap; the offset found is the sound's delay).
// Contract: principal.js (what `contexte` holds).
import { el, zoneMessage, sondage, ligneDuVolet } from "./outils.js";

const PERIODE_MS = 1500;        // /api/stream, for the delays
const PERIODE_CLAP_MS = 400;    // /api/synchro/clap while a test records
const RETARD_MAX_MS = 1000;       // a camera's output delay, as the engine bounds it
const RETARD_SON_MAX_MS = 2000;   // the sound's delay
const LARGEUR_IMAGE = 96;

export function monter(racine, contexte) {
  let statut = null;
  let signatureCameras = "";
  let vue = null;           // the camera whose delayed picture is shown
  let clap = null;          // the latest /api/synchro/clap
  let essaiMontre = -1;
  let clapEnVol = false;
  let minuteurClap = null;
  let essaiAttendu = -1;     // polled until the engine shows a test newer than this one
  let finAttente = 0;

  const retards = el("div", { id: "synchro-retards", className: "synchro__retards" });
  const image = el("img", { id: "synchro-image", className: "synchro__image", alt: "Image de la caméra telle qu'elle part, retardée" });
  image.hidden = true;
  const { element: message, dire } = zoneMessage("synchro");

  const clapCamera = el("select", { id: "synchro-clap-camera" });
  const clapDuree = el("input", { id: "synchro-clap-duree", type: "number", min: "5", max: "30", step: "1", value: "5" });
  const clapLancer = el("button", { type: "button", id: "synchro-clap-lancer", textContent: "Lancer le test clap" });
  const clapEtat = el("p", { id: "synchro-clap-etat", className: "synchro__clap-etat" });
  const progression = el("progress", { id: "synchro-clap-progression", max: "1", value: "0" });
  progression.hidden = true;
  const bande = el("div", { id: "synchro-bande", className: "synchro__bande" });
  const enveloppe = el("canvas", { id: "synchro-enveloppe", className: "synchro__enveloppe", height: "60" });
  const decalage = el("input", { id: "synchro-decalage", type: "range", min: "-500", max: String(RETARD_SON_MAX_MS), step: "10", value: "0" });
  const decalageTexte = el("output", { id: "synchro-decalage-valeur", for: "synchro-decalage" });
  const appliquer = el("button", { type: "button", id: "synchro-appliquer", textContent: "Appliquer comme retard du son" });
  const ecouter = el("audio", { id: "synchro-wav", controls: true, preload: "none" });
  const resultat = el("div", { id: "synchro-resultat", className: "synchro__resultat" },
    el("div", { className: "synchro__defile" }, bande, enveloppe),
    el("label", { className: "synchro__champ" }, el("span", { textContent: "Glisser le son jusqu'au clap" }), decalage, decalageTexte),
    appliquer, ecouter);
  resultat.hidden = true;

  racine.append(
    el("h2", { textContent: "Synchronisation" }),
    el("h3", { textContent: "Retard de chaque caméra à la sortie" }),
    el("div", { className: "synchro__haut" }, retards, image),
    message,
    el("h3", { textContent: "Test clap" }),
    el("div", { className: "synchro__ligne" },
      el("label", { className: "synchro__champ" }, el("span", { textContent: "Caméra" }), clapCamera),
      el("label", { className: "synchro__champ" }, el("span", { textContent: "Durée (s)" }), clapDuree), clapLancer),
    progression, clapEtat, resultat,
  );


  contexte.journal.surNouvelles((nouvelles) => {
    for (const n of nouvelles) {
      const t = String(n.msg || "");
      if (ligneDuVolet(n, "synchro") && /Test clap/.test(t)) { clapEtat.textContent = t; clapEtat.classList.toggle("synchro__clap-etat--erreur", n.level === "error"); }
    }
  });

  function montrerVue(id) {
    vue = id;
    for (const b of retards.querySelectorAll(".synchro__voir")) b.setAttribute("aria-pressed", String(Number(b.dataset.camera) === id));
    // One MJPEG stream at most, and only while the tab is shown.
    const voulu = id !== null && contexte.onglet.visible() ? "/synchro/" + id : "";
    if (voulu && image.getAttribute("src") !== voulu) image.src = voulu;
    if (!voulu && image.hasAttribute("src")) image.removeAttribute("src");
    image.hidden = !voulu;
  }

  function rendreRetards() {
    const sv = (statut && statut.synchro_video) || {};
    const cfg = sv.config || {};
    const offsets = cfg.offsets_ms || {};
    const cams = Array.isArray(sv.cameras) ? sv.cameras : [];
    const sig = JSON.stringify(cams.map((c) => [c.id, c.nom]));
    if (sig !== signatureCameras) {
      signatureCameras = sig;
      retards.replaceChildren(...cams.map((c) => {
        const champ = el("input", { type: "number", min: "0", max: String(RETARD_MAX_MS), step: "10", className: "synchro__retard",
          id: "synchro-retard-" + c.id, "data-camera": String(c.id) });
        champ.addEventListener("change", () => {
          const v = Math.round(Number(champ.value));
          if (!Number.isFinite(v) || v < 0 || v > RETARD_MAX_MS) return dire("Retard refusé : de 0 à " + RETARD_MAX_MS + " ms.", true);
          // Each camera's own delay counts only in the per-camera mode.
          const ok = contexte.envoyer("set_synchro_video", { mode: "individuel", offsets_ms: { [String(c.id)]: v } });
          if (ok === false) return dire("Liaison coupée : le retard n'a pas changé.", true);
          dire("Retard de " + c.nom + " : " + v + " ms demandé.");
          lecture.maintenant();
        });
        const voir = el("button", { type: "button", className: "synchro__voir", "data-camera": String(c.id), "aria-pressed": "false", textContent: "Voir" });
        voir.addEventListener("click", () => montrerVue(vue === c.id ? null : c.id));
        return el("div", { className: "synchro__camera" },
          el("label", { for: champ.id, textContent: c.nom || "Caméra " + c.id }), champ, el("span", { textContent: "ms" }), voir);
      }));
      const choix = clapCamera.value;
      clapCamera.replaceChildren(...cams.map((c) => el("option", { value: String(c.id), textContent: c.nom || "Caméra " + c.id })));
      if (choix) clapCamera.value = choix;
      if (vue === null && cams.length) montrerVue(cams[0].id);
    }
    for (const champ of retards.querySelectorAll(".synchro__retard")) {
      if (document.activeElement === champ) continue;
      const v = offsets[champ.dataset.camera];
      champ.value = typeof v === "number" ? String(v) : "0";
    }
  }

  // ---- clap test

  function dessinerEnveloppe() {
    const s = clap && clap.son;
    const images = (clap && clap.images) || [];
    if (!s || !images.length) return;
    const fps = clap.fps || 25;
    const duree = images[images.length - 1] + 1 / fps;
    const largeur = images.length * LARGEUR_IMAGE;
    enveloppe.width = largeur;
    enveloppe.style.width = largeur + "px";
    const g = enveloppe.getContext("2d");
    g.clearRect(0, 0, largeur, enveloppe.height);
    const px = largeur / duree;
    const decal = Number(decalage.value) / 1000;
    const valeurs = s.enveloppe || [];
    const max = Math.max(1e-6, ...valeurs);
    g.fillStyle = "#2d6cdf";
    for (let i = 0; i < valeurs.length; i++) {
      const x = (s.debut_s + i * s.pas_s + decal) * px;
      const h = (valeurs[i] / max) * (enveloppe.height - 2);
      g.fillRect(x, enveloppe.height - h, Math.max(1, s.pas_s * px), h);
    }
    decalageTexte.textContent = decalage.value + " ms";
  }

  function rendreClap() {
    const c = clap;
    if (!c) return;
    const enCours = c.etat === "enregistrement";
    clapLancer.disabled = enCours;
    progression.hidden = !enCours;
    if (enCours) {
      progression.value = c.progression || 0;
      clapEtat.textContent = "Enregistrement… claquez des mains devant la caméra.";
    } else if (c.etat === "erreur") {
      clapEtat.textContent = "Test clap : " + (c.erreur || "échec");
      clapEtat.classList.add("synchro__clap-etat--erreur");
    } else if (c.etat === "pret") {
      clapEtat.textContent = c.erreur ? "Test clap terminé, attention : " + c.erreur : "Test clap terminé : glissez le son sous l'image où les mains se touchent.";
      clapEtat.classList.toggle("synchro__clap-etat--erreur", !!c.erreur);
    }
    const pret = c.etat === "pret" && Array.isArray(c.images) && c.images.length > 0;
    resultat.hidden = !pret;
    if (pret && essaiMontre !== c.essai) {
      essaiMontre = c.essai;
      bande.replaceChildren(...c.images.map((t, i) => {
        const img = el("img", { src: "/api/synchro/clap/image/" + i + ".jpg?essai=" + c.essai, width: String(LARGEUR_IMAGE),
          alt: "Image " + (i + 1) + " à " + Math.round(t * 1000) + " ms", "data-t": String(t), loading: "lazy" });
        return img;
      }));
      bande.style.width = c.images.length * LARGEUR_IMAGE + "px";
      ecouter.src = "/api/synchro/clap/son.wav?essai=" + c.essai;
      const r = statut && statut.audio && typeof statut.audio.retard_ms === "number" ? statut.audio.retard_ms : 0;
      decalage.value = String(r);
      dessinerEnveloppe();
    }
    // An answer older than the test just asked for keeps the polling on (bounded in time).
    if (!enCours && (c.essai > essaiAttendu || Date.now() > finAttente)) { clearInterval(minuteurClap); minuteurClap = null; }
  }

  async function sonderClap() {
    if (clapEnVol || !contexte.onglet.visible()) return;
    clapEnVol = true;
    try {
      clap = await contexte.lireJson("/api/synchro/clap");
    } catch (e) {
      clapEtat.textContent = "Test clap indisponible : " + e.message;
    } finally {
      clapEnVol = false;
    }
    requestAnimationFrame(rendreClap);
  }

  clapLancer.addEventListener("click", () => {
    if (clapCamera.value === "") return (clapEtat.textContent = "Aucune caméra ouverte pour le test clap.");
    const d = Number(clapDuree.value);
    const ok = contexte.envoyer("test_clap", { camera_id: Number(clapCamera.value), duree_s: Number.isFinite(d) ? d : 5 });
    if (ok === false) return (clapEtat.textContent = "Liaison coupée : le test n'est pas lancé.");
    clapEtat.classList.remove("synchro__clap-etat--erreur");
    clapEtat.textContent = "Test clap demandé…";
    essaiAttendu = clap && typeof clap.essai === "number" ? clap.essai : 0;
    finAttente = Date.now() + (Number.isFinite(d) ? d : 5) * 1000 + 20000;
    clearInterval(minuteurClap);
    minuteurClap = setInterval(sonderClap, PERIODE_CLAP_MS);
    sonderClap();
  });

  decalage.addEventListener("input", () => requestAnimationFrame(dessinerEnveloppe));
  appliquer.addEventListener("click", () => {
    const v = Math.round(Number(decalage.value));
    if (v < 0) {
      return (clapEtat.textContent = "Le son arrive après l'image : retardez plutôt les caméras de " + -v + " ms.");
    }
    const ok = contexte.envoyer("set_audio", { retard_ms: v });
    if (ok === false) return (clapEtat.textContent = "Liaison coupée : le retard n'a pas changé.");
    clapEtat.textContent = "Retard du son demandé : " + v + " ms.";
    lecture.maintenant();
  });

  // /api/stream while shown, for the delays; the delayed picture only while shown.
  const lecture = sondage(contexte, PERIODE_MS, async () => {
    try {
      statut = await contexte.lireJson("/api/stream");
    } catch (e) {
      dire("État indisponible : " + e.message, true);
    }
    requestAnimationFrame(rendreRetards);
  }, { auChangement: (visible) => {
    montrerVue(vue);
    if (visible) sonderClap();
  } });
  return {};
}
