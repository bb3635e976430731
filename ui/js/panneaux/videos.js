// The video library: the clips of the chosen folder with their strip, state and actions, a cut
// chosen on the strip, and a clip played on the programme then stopped. The catalogue is read
// from /api/videos while the tab is shown; the playing clip from the telemetry.
import { el, dernierMessage, enSaisie, zoneMessage, envoyeur, sondage, boiteConfirmation } from "./outils.js";

const PERIODE_MS = 2000;

export function monter(racine, contexte) {
  const etat = { cle: "", videos: [], lecture: "" };
  // The open previews by clip: a new catalogue rebuilds the list, and keeps them.
  const apercus = new Map();

  const { element: message, dire } = zoneMessage("videos");
  const dossier = el("input", { id: "videos-dossier", type: "text", placeholder: "/chemin/du/dossier" });
  const lDossier = el("label", { textContent: "Dossier des vidéos " });
  lDossier.append(dossier);
  const bDossier = el("button", { type: "button", id: "videos-choisir", textContent: "Choisir ce dossier" });
  const bActualiser = el("button", { type: "button", id: "videos-actualiser", textContent: "Actualiser" });
  const lecture = el("div", { className: "videos__lecture", id: "videos-lecture" });
  const texteLecture = el("span", { textContent: "Aucune vidéo à l'antenne" });
  const bStop = el("button", { type: "button", id: "videos-stop", textContent: "Stop", disabled: true });
  lecture.append(texteLecture, bStop);
  const liste = el("ul", { className: "videos__liste", "aria-label": "Vidéos" });
  const vide = el("p", { className: "panneau__vide", textContent: "Aucune vidéo : choisissez un dossier." });
  racine.append(el("div", { className: "videos__dossier" }, [lDossier, bDossier, bActualiser]), lecture, liste, vide, message);

  const envoyer = envoyeur(contexte, dire);
  const demander = boiteConfirmation(racine, "videos-confirmer", "videos");
  contexte.journal.surNouvelles((nouvelles) => {
    if (!contexte.onglet.visible()) return;
    const m = dernierMessage(nouvelles, "videos");
    if (m && m.erreur) dire(m.texte, true);
  });

  async function agir(action, membres, succes) {
    try {
      const r = await contexte.posterJson("/api/videos", { action, ...membres });
      if (r && r.ok === false) dire(r.message || "Action refusée", true);
      else if (succes) dire(succes);
    } catch (e) {
      dire(e.message, true);
    }
    catalogue.maintenant();
  }
  bDossier.addEventListener("click", () => agir("dossier", { dossier: dossier.value.trim() }, "Dossier choisi"));
  bActualiser.addEventListener("click", () => agir("actualiser", {}, "Dossier relu"));

  const projet = () => {
    const r = contexte.record();
    return (r && r.autopilot && typeof r.autopilot.projet === "string") ? r.autopilot.projet : "";
  };
  function jouer(v) {
    if (envoyer("video_play", { id: v.id, projet: projet(), requete: contexte.nouvelleRequete() })) dire("Lecture de « " + v.name + " » demandée…");
  }
  bStop.addEventListener("click", () => {
    const r = contexte.record();
    const v = r && r.autopilot && r.autopilot.video;
    if (!v || !v.id) return;
    envoyer("video_stop", { id: v.id, lecture: v.lecture, projet: projet(), requete: contexte.nouvelleRequete() });
  });

  function rendre(cat) {
    const cle = JSON.stringify(cat);
    if (cle === etat.cle) return;
    if (enSaisie(liste)) return;
    etat.cle = cle;
    etat.videos = Array.isArray(cat.videos) ? cat.videos : [];
    if (document.activeElement !== dossier) dossier.value = cat.dossier || "";
    vide.hidden = etat.videos.length > 0;
    if (cat.erreur) dire(cat.erreur, true);
    const ids = new Set(etat.videos.map((v) => v.id));
    for (const id of [...apercus.keys()]) if (!ids.has(id)) apercus.delete(id);
    // Taken out of the page, a playing preview pauses: it goes on once put back.
    const enLecture = [...apercus.values()].map((l) => l.firstChild).filter((v) => v && !v.paused);
    liste.replaceChildren(...etat.videos.map(ligne));
    for (const v of enLecture) v.play().catch(() => {});
  }

  function ligne(v) {
    const li = el("li", { className: "videos__clip", draggable: true });
    li.dataset.video = v.id;
    const frise = el("div", { className: "videos__frise" });
    if (v.disponible) {
      const img = el("img", { alt: "Frise de " + v.name, loading: "lazy", draggable: false,
        src: "/api/videos/strip/" + encodeURIComponent(v.id) + ".jpg?s=" + encodeURIComponent(JSON.stringify(v.signature)) });
      frise.append(img);
      // A click on the strip sets the cut's start (left half) or end (right half).
      frise.addEventListener("click", (ev) => {
        const duree = Number(v.duree) || 0;
        if (!duree) return;
        const b = frise.getBoundingClientRect();
        const t = Math.round(((ev.clientX - b.left) / b.width) * duree * 10) / 10;
        if ((ev.clientX - b.left) < b.width / 2) debut.value = String(t);
        else fin.value = String(t);
      });
    }
    const statut = el("span", { className: "videos__statut" + (v.disponible ? " videos__statut--ok" : ""), textContent: v.statut || "" });
    const nom = el("input", { type: "text", value: v.name, className: "videos__nom", "aria-label": "Nom de la vidéo" });
    const bRenommer = el("button", { type: "button", textContent: "Renommer", className: "videos__renommer" });
    const actif = el("input", { type: "checkbox", checked: !!v.enabled, className: "videos__actif" });
    const lActif = el("label", { textContent: " Active" });
    lActif.prepend(actif);
    const debut = el("input", { type: "number", min: 0, step: 0.1, value: v.debut ?? 0, className: "videos__debut" });
    const fin = el("input", { type: "number", min: 0, step: 0.1, value: v.fin ?? v.duree ?? "", className: "videos__fin" });
    const lDebut = el("label", { textContent: "Début (s) " });
    lDebut.append(debut);
    const lFin = el("label", { textContent: "Fin (s) " });
    lFin.append(fin);
    const bCouper = el("button", { type: "button", textContent: "Découper", className: "videos__couper" });
    const bPreparer = el("button", { type: "button", textContent: "Préparer", className: "videos__preparer" });
    const bJouer = el("button", { type: "button", textContent: "Jouer à l'antenne", className: "videos__jouer", disabled: !v.disponible || !v.enabled });
    const bSuppr = el("button", { type: "button", textContent: "Supprimer", className: "videos__supprimer" });
    // The file itself, played here only when asked: nothing is fetched before.
    const bApercu = el("button", { type: "button", textContent: "Aperçu", className: "videos__apercu", disabled: !v.disponible });
    const lecteur = apercus.get(v.id) || el("div", { className: "videos__lecteur" });
    bApercu.addEventListener("click", () => {
      if (lecteur.firstChild) {
        apercus.delete(v.id);
        return lecteur.replaceChildren();
      }
      lecteur.append(el("video", { controls: true, muted: true, preload: "metadata", className: "videos__video",
        src: "/api/videos/file/" + encodeURIComponent(v.id), "aria-label": "Aperçu de " + v.name }));
      apercus.set(v.id, lecteur);
    });
    const duree = v.duree ? " · " + Number(v.duree).toFixed(1) + " s" : "";
    li.append(frise, el("div", { className: "videos__ligne" }, [nom, bRenommer, statut, el("span", { textContent: duree })]),
      el("div", { className: "videos__ligne" }, [lActif, lDebut, lFin, bCouper]),
      el("div", { className: "videos__ligne" }, [bPreparer, bJouer, bApercu, bSuppr]), lecteur);
    bRenommer.addEventListener("click", () => {
      const n = nom.value.trim();
      if (n && n !== v.name) agir("renommer", { id: v.id, nom: n }, "Vidéo renommée");
    });
    actif.addEventListener("change", () => {
      const voulu = actif.checked;
      actif.checked = !!v.enabled;
      agir("activer", { id: v.id, enabled: voulu });
    });
    bCouper.addEventListener("click", () =>
      agir("decouper", { id: v.id, debut: Number(debut.value), fin: Number(fin.value) }, "Découpe enregistrée"));
    bPreparer.addEventListener("click", () => envoyer("video_prepare", { id: v.id }));
    bJouer.addEventListener("click", () => jouer(v));
    bSuppr.addEventListener("click", async () => {
      if (await demander("Supprimer « " + v.name + " » du dossier ?", "Supprimer")) agir("supprimer", { id: v.id }, "Vidéo supprimée");
    });
    li.addEventListener("dragstart", (ev) => ev.dataTransfer.setData("text/plain", v.id));
    li.addEventListener("dragover", (ev) => ev.preventDefault());
    li.addEventListener("drop", (ev) => {
      ev.preventDefault();
      const depuis = ev.dataTransfer.getData("text/plain");
      if (!depuis || depuis === v.id) return;
      const ids = etat.videos.map((x) => x.id).filter((x) => x !== depuis);
      ids.splice(ids.indexOf(v.id), 0, depuis);
      agir("ordre", { ids });
    });
    return li;
  }

  // The playing clip, from the telemetry.
  contexte.surRecord((r) => {
    const v = r && r.autopilot && r.autopilot.video;
    const cle = v ? v.phase + "|" + v.id + "|" + v.name + "|" + v.erreur : "";
    if (cle === etat.lecture) return;
    etat.lecture = cle;
    const occupe = v && v.phase && v.phase !== "repos";
    lecture.dataset.phase = v ? v.phase : "repos";
    texteLecture.textContent = !occupe ? "Aucune vidéo à l'antenne"
      : v.phase === "lecture" ? "À l'antenne : « " + v.name + " »"
      : v.phase === "chargement" ? "Chargement de « " + v.name + " »…"
      : v.phase === "retour" ? "Retour au direct…" : "En attente du direct…";
    bStop.disabled = !occupe;
    if (v && v.erreur) dire(v.erreur, true);
  });

  const catalogue = sondage(contexte, PERIODE_MS, async () => {
    try {
      rendre(await contexte.lireJson("/api/videos"));
    } catch (e) {
      dire(e.message, true);
    }
  });
  return {};
}
