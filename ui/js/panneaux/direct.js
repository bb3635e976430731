// The Live panel: where the programme goes (platforms and their keys, MP4 recordings and their
// folder), the encoder's settings, Go live / Stop, and each destination's status.
// A key is typed into a password field and sent; the engine never gives one back (has_key only),
// so the field is emptied once sent and an empty key means "keep the saved one" — except for a
// server address changed: a key never follows it to another server, so the field asks again.
// Contract: principal.js (what `contexte` holds).
import { el, zoneMessage, sondage, boiteConfirmation, ligneDuVolet } from "./outils.js";

const PLATEFORMES = [
  ["youtube", "YouTube"],
  ["facebook", "Facebook"],
  ["twitch", "Twitch"],
  ["instagram", "Instagram"],
  ["custom", "Serveur RTMP (adresse)"],
  ["file", "Enregistrement MP4"],
];
const ETATS = {
  connecting: "connexion…",
  sending: "en direct",
  reconnecting: "reconnexion…",
  stopped: "arrêté",
};
const PERIODE_MS = 1000;

// The engine's comparison of two server addresses (trailing slashes aside).
const serveur = (u) => String(u || "").trim().replace(/\/+$/, "");

function duree(s) {
  const t = Math.max(0, Math.floor(s || 0));
  const h = Math.floor(t / 3600), m = Math.floor((t % 3600) / 60), ss = t % 60;
  return (h ? h + ":" + String(m).padStart(2, "0") : String(m)) + ":" + String(ss).padStart(2, "0");
}

export function monter(racine, contexte) {
  let lignes = [];  // [{ ligne, cible, url, cle, marque, etat }]
  let statut = null;
  let panne = ""; // why the last reading of the live's status failed
  let compteur = 0;
  let signatureStatuts = "";
  let signatureSauvee = "";
  let sauvees = [];  // the engine's saved destinations: [{ target, url, has_key }]
  let inconnuDit = false; // the state shown is unknown (the message line was emptied then)
  let statutFrais = true; // false from an unknown state until the next reading

  const titre = el("h2", { textContent: "Direct" });
  const liste = el("div", { className: "direct__destinations", id: "direct-destinations" });
  const ajouter = el("button", { type: "button", id: "direct-ajouter", textContent: "Ajouter une destination" });
  const debit = el("input", { id: "direct-debit", type: "text", placeholder: "ex. 4500k", autocomplete: "off" });
  const hauteur = el("select", { id: "direct-hauteur" });
  // The output is the programme's picture, scaled down to the height chosen.
  for (const [v, t] of [["0", "Celle du programme"], ["1080", "1080p"], ["720", "720p"], ["480", "480p"]])
    hauteur.append(el("option", { value: v, textContent: t }));
  const fps = el("input", { id: "direct-fps", type: "number", min: "1", max: "60", step: "1" });
  const preset = el("select", { id: "direct-preset" });
  for (const p of ["veryfast", "superfast", "ultrafast"]) preset.append(el("option", { value: p, textContent: p }));
  const enregistrer = el("button", { type: "button", id: "direct-enregistrer", textContent: "Enregistrer les destinations" });
  const lancer = el("button", { type: "button", id: "direct-lancer", className: "direct__lancer", textContent: "Passer en direct" });
  const arreter = el("button", { type: "button", id: "direct-arreter", className: "direct__arreter", textContent: "Arrêter le direct" });
  const { element: message, dire } = zoneMessage("direct");
  const etat = el("div", { id: "direct-etat", className: "direct__etat" });
  const duree_el = el("span", { id: "direct-duree", className: "direct__duree" });
  // A live on air whose sound source does not give its sound.
  const son_el = el("p", { id: "direct-son", className: "direct__son" });
  const statuts = el("ul", { id: "direct-statuts", className: "direct__statuts" });

  const champ = (texte, controle) => el("label", { className: "direct__champ" }, el("span", { textContent: texte }), controle);
  racine.append(
    titre,
    el("h3", { textContent: "Destinations" }), liste, ajouter,
    el("h3", { textContent: "Réglages" }),
    el("div", { className: "direct__reglages" },
      champ("Débit vidéo", debit), champ("Hauteur", hauteur), champ("Images/s", fps), champ("Préréglage", preset)),
    el("div", { className: "direct__actions" }, enregistrer, lancer, arreter),
    message,
    el("h3", { textContent: "État" }), el("div", { className: "direct__entete" }, etat, duree_el), son_el, statuts,
  );

  const demander = boiteConfirmation(racine, "direct-confirmation", "direct");

  async function verifierDossier(l) {
    const dossier = l.url.value.trim();
    l.avis.textContent = "";
    l.avis.className = "direct__avis";
    if (!dossier) return true;
    try {
      const r = await contexte.posterJson("/api/verifier-dossier", { dossier });
      if (!r.ok) {
        l.avis.textContent = "Dossier refusé : " + (r.raison || "dossier invalide");
        l.avis.classList.add("direct__avis--erreur");
        return false;
      }
      if (r.avertissement) {
        l.avis.textContent = r.avertissement;
        l.avis.classList.add("direct__avis--alerte");
      } else {
        l.avis.textContent = "Dossier accessible en écriture.";
      }
      return true;
    } catch (e) {
      l.avis.textContent = "Vérification impossible : " + e.message;
      l.avis.classList.add("direct__avis--erreur");
      return false;
    }
  }

  function adapter(l) {
    const c = l.cible.value;
    const fichier = c === "file";
    l.url.hidden = !(c === "custom" || fichier);
    l.etiquetteUrl.textContent = fichier ? "Dossier" : "Adresse RTMP";
    l.url.placeholder = fichier ? "/home/…/Vidéos" : "rtmp://serveur/app";
    l.etiquetteUrl.hidden = l.url.hidden;
    l.blocCle.hidden = fichier;
    if (!fichier) {
      l.avis.textContent = "";
    }
  }

  function ajouterLigne(d = {}) {
    const n = ++compteur;
    const cible = el("select", { id: "direct-cible-" + n, className: "direct__cible" });
    for (const [v, t] of PLATEFORMES) cible.append(el("option", { value: v, textContent: t }));
    cible.value = d.target || "youtube";
    const url = el("input", { id: "direct-url-" + n, type: "text", className: "direct__url", autocomplete: "off" });
    url.value = d.url || "";
    const cle = el("input", { id: "direct-cle-" + n, type: "password", className: "direct__cle", autocomplete: "new-password" });
    const marque = el("span", { className: "direct__marque" });
    const retirer = el("button", { type: "button", className: "direct__retirer", textContent: "Retirer", "aria-label": "Retirer cette destination" });
    const etiquetteUrl = el("span", { textContent: "Adresse RTMP" });
    const blocCle = el("label", { className: "direct__champ" }, el("span", { textContent: "Clé de diffusion" }), cle, marque);
    const avis = el("p", { className: "direct__avis", role: "status" });
    const ligne = el("div", { className: "direct__ligne" },
      el("label", { className: "direct__champ" }, el("span", { textContent: "Destination" }), cible),
      el("label", { className: "direct__champ" }, etiquetteUrl, url),
      blocCle, retirer, avis);
    const l = { ligne, cible, url, cle, marque, etiquetteUrl, blocCle, avis };
    cible.addEventListener("change", () => { adapter(l); montrerCle(l); });
    url.addEventListener("input", () => montrerCle(l));
    url.addEventListener("change", () => { if (cible.value === "file") verifierDossier(l); });
    retirer.addEventListener("click", () => {
      lignes = lignes.filter((x) => x !== l);
      ligne.remove();
    });
    adapter(l);
    montrerCle(l);
    lignes.push(l);
    liste.append(ligne);
    return l;
  }

  // As the engine merges: the last saved destination of the row's platform, its key kept for an
  // empty field unless a custom server's address changed.
  function sauveePour(l) {
    let s = null;
    for (const d of sauvees) if ((d.target || "youtube") === l.cible.value) s = d;
    return s;
  }
  function cleGardee(l) {
    const s = sauveePour(l);
    if (!s || !s.has_key) return false;
    const u = l.url.hidden ? "" : l.url.value.trim();
    return l.cible.value !== "custom" || u === "" || serveur(u) === serveur(s.url);
  }
  // A saved key that an empty field would drop: the address is no longer the saved one's.
  function clePerdue(l) {
    const s = sauveePour(l);
    return !!s && !!s.has_key && l.cible.value !== "file" && !l.cle.value.trim() && !cleGardee(l);
  }
  function montrerCle(l) {
    const gardee = cleGardee(l);
    const nouvelle = !gardee && !!(sauveePour(l) || {}).has_key && l.cible.value !== "file";
    l.marque.textContent = gardee ? "clé enregistrée" : nouvelle ? "nouvelle adresse : la clé enregistrée ne la suit pas" : "";
    l.marque.classList.toggle("direct__marque--alerte", nouvelle);
    l.cle.placeholder = gardee ? "•••••• (inchangée si vide)" : nouvelle ? "Saisissez la clé de ce serveur" : "";
  }
  const nomDe = (l) => l.cible.options[l.cible.selectedIndex].textContent;

  // Only the texts typed: an empty key keeps the one the engine holds for that platform.
  function destinations() {
    return lignes.map((l) => ({ target: l.cible.value, url: l.url.hidden ? "" : l.url.value.trim(), stream_key: l.cle.value.trim() }));
  }

  async function toutVerifier() {
    for (const l of lignes) if (l.cible.value === "file" && !(await verifierDossier(l))) return false;
    return true;
  }

  function oublierCles() {
    for (const l of lignes) l.cle.value = "";
  }

  function qualite() {
    const q = { preset: preset.value, hauteur: Number(hauteur.value) };
    const f = Number(fps.value);
    if (fps.value !== "" && Number.isFinite(f)) q.fps = f;
    return q;
  }

  enregistrer.addEventListener("click", async () => {
    if (!(await toutVerifier())) return dire("Destinations non enregistrées : un dossier est refusé.", true);
    const perdues = lignes.filter(clePerdue).map(nomDe);
    const ok = contexte.envoyer("save_stream_destinations", { destinations: destinations(), bitrate: debit.value.trim(), ...qualite() });
    if (ok === false) return dire("Liaison coupée : rien n'a été envoyé.", true);
    oublierCles();
    signatureSauvee = "";
    if (perdues.length) {
      return dire("Destinations envoyées au moteur. L'ancienne clé n'a pas été gardée pour " + perdues.join(", ") +
        " : l'adresse du serveur a changé, saisissez la clé de ce serveur puis enregistrez.", true);
    }
    dire("Destinations envoyées au moteur.");
  });

  async function demanderConfirmation(texte, libelle, action) {
    if (await demander(texte, libelle)) action();
    else dire("Rien n'a changé.");
  }

  lancer.addEventListener("click", async () => {
    if (!lignes.length) return dire("Ajoutez d'abord une destination.", true);
    if (!(await toutVerifier())) return dire("Direct non lancé : un dossier est refusé.", true);
    const perdues = lignes.filter(clePerdue).map(nomDe);
    if (perdues.length) {
      return dire("Direct non lancé : l'adresse du serveur a changé pour " + perdues.join(", ") +
        " et l'ancienne clé ne la suit pas ; saisissez la clé de ce serveur.", true);
    }
    const noms = lignes.map((l) => l.cible.options[l.cible.selectedIndex].textContent).join(", ");
    demanderConfirmation("Passer en direct vers : " + noms + " ?", "Passer en direct", () => {
      const membres = { destinations: destinations() };
      if (debit.value.trim()) membres.bitrate = debit.value.trim();
      const ok = contexte.envoyer("start_stream", membres);
      if (ok === false) return dire("Liaison coupée : le direct n'est pas lancé.", true);
      oublierCles();
      signatureSauvee = "";
      dire("Demande de direct envoyée…");
      lecture.maintenant();
    });
  });

  arreter.addEventListener("click", () => {
    demanderConfirmation("Arrêter le direct maintenant ?", "Arrêter le direct", () => {
      const ok = contexte.envoyer("stop_stream", {});
      if (ok === false) return dire("Liaison coupée : le direct continue.", true);
      dire("Arrêt demandé…");
      lecture.maintenant();
    });
  });

  ajouter.addEventListener("click", () => ajouterLigne().cible.focus());

  // The engine's sentences about the live (the page-log lines it marks as this panel's) shown
  // beside the buttons.
  contexte.journal.surNouvelles((nouvelles) => {
    for (const n of nouvelles) if (ligneDuVolet(n, "direct")) dire(String(n.msg || ""), n.level === "error");
  });

  function reprendreSauvees(s) {
    sauvees = Array.isArray(s.saved_destinations) ? s.saved_destinations : [];
    const sig = JSON.stringify(sauvees);
    if (sig === signatureSauvee) return;
    const premiere = signatureSauvee === "";
    signatureSauvee = sig;
    // Never rebuild what the operator is typing in.
    const enSaisie = lignes.some((l) => l.ligne.contains(document.activeElement) || l.cle.value);
    // The rows kept as they are still say what the new saved state does with their keys.
    if ((enSaisie && !premiere) || (sauvees.length === 0 && lignes.length)) {
      for (const l of lignes) montrerCle(l);
      return;
    }
    liste.replaceChildren();
    lignes = [];
    for (const d of sauvees) ajouterLigne(d);
    const c = s.config || {};
    if (document.activeElement !== debit) debit.value = c.bitrate ? String(c.bitrate) : "";
    if (c.hauteur !== undefined && document.activeElement !== hauteur) hauteur.value = String(c.hauteur);
    if (c.fps !== undefined && document.activeElement !== fps) fps.value = String(c.fps);
    if (c.preset && document.activeElement !== preset) preset.value = c.preset;
  }

  function rendre() {
    // The last good status no longer holds once the engine is out of reach or its reading failed.
    const inconnu = !contexte.lien.injoignable() ? panne
      : contexte.lien.etat === "coupe" ? "État inconnu : liaison avec le moteur coupée" : "État inconnu : le moteur ne répond plus";
    if (inconnu) return rendreInconnu(inconnu);
    if (inconnuDit) {
      // Back in reach: what was read before is not the engine's state now; read it at once.
      inconnuDit = false;
      lecture.maintenant();
    }
    const s = statutFrais ? statut : null;
    const r = contexte.record();
    const enDirect = !!(r && r.streaming) || !!(s && s.active);
    const taille = r && r.frame_width && r.frame_height ? r.frame_width + "×" + r.frame_height : "";
    const texteHauteur = "Celle du programme" + (taille ? " (" + taille + ")" : "");
    if (hauteur.options[0].textContent !== texteHauteur) hauteur.options[0].textContent = texteHauteur;
    etat.textContent = !s ? "État inconnu" : s.active ? "🔴 En direct" + (s.effective_bitrate ? " — " + s.effective_bitrate : "")
      : s.en_cours ? "Connexion en cours…" : "Hors antenne";
    etat.className = "direct__etat" + (s && s.active ? " direct__etat--direct" : "");
    duree_el.textContent = s && s.active && s.uptime ? "depuis " + duree(s.uptime) +
      (s.width && s.height ? " — sortie " + s.width + "×" + s.height + (s.fps ? " à " + s.fps + " i/s" : "") : "") : "";
    const son = s && s.audio;
    son_el.textContent = s && s.active && son && son.source !== "silence" && son.erreur ? "Direct sans son : " + son.erreur : "";
    lancer.disabled = !s || enDirect || !!s.en_cours;
    arreter.disabled = !(s && s.en_cours) && !enDirect;
    const ds = s && Array.isArray(s.destinations) ? s.destinations : [];
    const sig = JSON.stringify([ds.map((d) => [d.target, d.state, d.error, d.dropped, d.en_retard]), s && s.error, s && s.effective_bitrate]);
    if (sig === signatureStatuts) return;
    signatureStatuts = sig;
    const items = ds.map((d) => {
      const nom = (PLATEFORMES.find((p) => p[0] === d.target) || [d.target, d.target])[1];
      // Late is the engine's state: from an overflow until its queue has stayed low a while.
      const retard = d.state === "sending" && d.en_retard === true;
      // A destination the engine refused at the start has no worker, hence no state of its own.
      const refusee = !d.state && !!d.error;
      let texte = ETATS[d.state] || d.state || (refusee ? "refusée" : "état inconnu");
      let className = "direct__statut direct__statut--" + (d.state || (refusee ? "refusee" : "inconnu"));
      if (d.state === "sending") texte = "en direct" + (s.effective_bitrate ? " à " + s.effective_bitrate : "");
      if (retard) { texte += " — en retard (" + d.dropped + " images perdues depuis le début du direct)"; className += " direct__statut--retard"; }
      // Sending again, the error the engine still holds is the failed attempt's, no longer true.
      if (d.error && d.state !== "sending") { texte += " — erreur : " + d.error; className += " direct__statut--erreur"; }
      const li = el("li", { className, "data-cible": d.target || "" }, el("strong", { textContent: nom + " : " }), el("span", { className: "direct__statut-texte", textContent: texte }));
      return li;
    });
    if (!ds.length && s && s.error) items.push(el("li", { className: "direct__statut direct__statut--erreur", textContent: "Erreur : " + s.error }));
    statuts.replaceChildren(...items);
  }

  // Neither on air nor off: each destination's state is unknown too; nothing can be sent while
  // the link is cut.
  function rendreInconnu(texte) {
    // The engine's last sentence about the live no longer says how it is.
    if (!inconnuDit) dire("");
    inconnuDit = true;
    statutFrais = false;
    etat.textContent = texte;
    etat.className = "direct__etat direct__etat--inconnu";
    duree_el.textContent = "";
    son_el.textContent = "";
    const coupe = contexte.lien.etat === "coupe";
    // Never a go-live on a state not known; a stop may still reach an engine that stalls.
    lancer.disabled = true;
    arreter.disabled = coupe;
    const ds = statut && Array.isArray(statut.destinations) ? statut.destinations : [];
    const sig = JSON.stringify(["inconnu", ds.map((d) => d.target)]);
    if (sig === signatureStatuts) return;
    signatureStatuts = sig;
    statuts.replaceChildren(...ds.map((d) => {
      const nom = (PLATEFORMES.find((p) => p[0] === d.target) || [d.target, d.target])[1];
      return el("li", { className: "direct__statut direct__statut--inconnu", "data-cible": d.target || "" },
        el("strong", { textContent: nom + " : " }), el("span", { className: "direct__statut-texte", textContent: "état inconnu" }));
    }));
  }

  const lecture = sondage(contexte, PERIODE_MS, async () => {
    try {
      statut = await contexte.lireJson("/api/stream");
      statutFrais = true;
      panne = "";
      reprendreSauvees(statut);
    } catch (e) {
      panne = "État indisponible : " + e.message;
    }
    requestAnimationFrame(rendre);
  });
  contexte.surRecord(() => { if (statut || panne) rendre(); });
  contexte.surEtatLien(() => { if (statut || panne || contexte.lien.injoignable()) rendre(); });
  return {};
}
