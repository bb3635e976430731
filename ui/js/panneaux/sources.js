// The sources panel: the camera book (rename, delete, autostart, order by drag), adding a file,
// a USB device or a network camera, and the network discovery whose devices appear as the
// streamed answer brings them. The list is read from /api/cameras while the tab is shown.
import { el, dernierMessage, enSaisie, zoneMessage, envoyeur, sondage, boiteConfirmation } from "./outils.js";
import { nomRole } from "../libelles.js";

const PERIODE_MS = 2000;

export function monter(racine, contexte) {
  const etat = { cles: "", liste: [] };

  const { element: message, dire } = zoneMessage("sources");
  const carnet = el("ol", { className: "sources__carnet", "aria-label": "Carnet de caméras" });
  const vide = el("p", { className: "panneau__vide", textContent: "Aucune caméra dans le carnet." });

  // ---- adding a source
  const genre = el("select", { id: "sources-genre", "aria-label": "Type de source" });
  for (const [v, t] of [["file", "Fichier vidéo"], ["usb", "Périphérique USB"], ["rtsp", "Caméra réseau (RTSP)"]])
    genre.append(el("option", { value: v, textContent: t }));
  const nom = el("input", { id: "sources-nom", type: "text", maxLength: 60, placeholder: "Nom" });
  const adresse = el("input", { id: "sources-adresse", type: "text", placeholder: "Chemin du fichier" });
  const usb = el("select", { id: "sources-usb", "aria-label": "Périphérique USB" });
  const bAjouter = el("button", { type: "button", id: "sources-ajouter", textContent: "Ajouter au carnet" });
  const bOuvrir = el("button", { type: "button", textContent: "Ouvrir sans enregistrer" });
  const bEnregistrer = el("button", { type: "button", textContent: "Enregistrer la source ouverte" });
  const bFermer = el("button", { type: "button", textContent: "Fermer la source" });
  const bDecouvrir = el("button", { type: "button", id: "sources-decouvrir", textContent: "Rechercher des caméras…" });

  const lNom = el("label", { textContent: "Nom " });
  lNom.append(nom);
  const lAdresse = el("label", { textContent: "Adresse " });
  lAdresse.append(adresse);
  const lUsb = el("label", { textContent: "Périphérique " });
  lUsb.append(usb);
  const lGenre = el("label", { textContent: "Type " });
  lGenre.append(genre);
  const ajout = el("fieldset", { className: "sources__ajout" });
  ajout.append(el("legend", { textContent: "Ajouter une source" }), lGenre, lNom, lAdresse, lUsb,
    el("div", { className: "sources__boutons" }, [bAjouter, bOuvrir, bEnregistrer, bFermer]));

  racine.append(el("h2", { textContent: "Carnet de caméras" }), carnet, vide, ajout, bDecouvrir, message);

  // Every gesture is answered by the engine's page-log line that follows it, marked as this panel's.
  contexte.journal.surNouvelles((nouvelles) => {
    const m = dernierMessage(nouvelles, "sources");
    if (m) dire(m.texte, m.erreur);
  });
  const envoyer = envoyeur(contexte, dire);

  const majGenre = () => {
    const g = genre.value;
    lUsb.hidden = g !== "usb";
    lAdresse.hidden = g === "usb";
    adresse.placeholder = g === "file" ? "Chemin du fichier" : "rtsp://adresse/flux";
    if (g === "usb") lireUsb();
  };
  genre.addEventListener("change", majGenre);

  async function lireUsb() {
    try {
      const liste = await contexte.lireJson("/api/sources");
      usb.replaceChildren();
      for (const s of Array.isArray(liste) ? liste : [])
        usb.append(el("option", { value: String(s.index), textContent: s.label || "Périphérique " + s.index }));
      if (!usb.options.length) usb.append(el("option", { value: "-1", textContent: "Aucun périphérique USB" }));
    } catch (e) {
      dire(e.message, true);
    }
  }

  const sourceDemandee = () => {
    const g = genre.value;
    if (g === "usb") {
      const o = usb.selectedOptions[0];
      return { kind: "usb", index: Number(usb.value), label: o ? o.textContent : "" };
    }
    if (g === "file") return { kind: "file", path: adresse.value.trim() };
    return { kind: "rtsp", url: adresse.value.trim() };
  };
  bAjouter.addEventListener("click", () => {
    if (envoyer("add_camera", { name: nom.value.trim(), ...sourceDemandee() })) dire("Ajout demandé…");
  });
  bOuvrir.addEventListener("click", () => {
    if (envoyer("set_source", sourceDemandee())) dire("Ouverture demandée…");
  });
  bEnregistrer.addEventListener("click", () => {
    if (envoyer("save_camera", { name: nom.value.trim() })) dire("Enregistrement demandé…");
  });
  bFermer.addEventListener("click", () => envoyer("stop_source", {}));
  majGenre();

  // ---- the camera book
  function rendre(liste) {
    const cles = JSON.stringify(liste);
    if (cles === etat.cles) return;
    // A name being typed is not wiped by a reading: the next one after it shows the change.
    if (enSaisie(carnet)) return;
    etat.cles = cles;
    etat.liste = liste;
    vide.hidden = liste.length > 0;
    carnet.replaceChildren(...liste.map(ligne));
  }

  function ligne(c) {
    const li = el("li", { className: "sources__camera", draggable: true });
    li.dataset.camera = String(c.id);
    const etatCam = c.connected ? "connectée" : c.error ? "erreur : " + c.error : "arrêtée";
    const ou = c.kind === "usb" ? "USB " + (c.label || c.index) : c.url || c.label || "";
    const champNom = el("input", { type: "text", value: c.name, maxLength: 60, className: "sources__nom",
      "aria-label": "Nom de la caméra " + c.id });
    const bRenommer = el("button", { type: "button", textContent: "Renommer", className: "sources__renommer" });
    const auto = el("input", { type: "checkbox", checked: !!c.autostart, className: "sources__auto" });
    const lAuto = el("label", { textContent: " Démarrage auto" });
    lAuto.prepend(auto);
    const bSuppr = el("button", { type: "button", textContent: "Supprimer", className: "sources__supprimer" });
    li.append(
      el("span", { className: "sources__poignee", textContent: "⠿", title: "Glisser pour changer l'ordre" }),
      champNom, bRenommer,
      el("span", { className: "sources__adresse", textContent: ou }),
      el("span", { className: "sources__role", textContent: "Rôle : " + nomRole(c.role) }),
      el("span", { className: "sources__etat" + (c.error ? " sources__etat--erreur" : ""), textContent: etatCam }),
      lAuto, bSuppr);
    const renommer = () => {
      const n = champNom.value.trim();
      if (n && n !== c.name) envoyer("rename_camera", { camera_id: c.id, name: n });
    };
    bRenommer.addEventListener("click", renommer);
    champNom.addEventListener("keydown", (ev) => {
      if (ev.key !== "Enter") return;
      renommer();
      champNom.blur();
    });
    auto.addEventListener("change", () => {
      // The box shows the book's value until the next reading says otherwise.
      envoyer("set_camera_autostart", { camera_id: c.id, value: auto.checked });
      auto.checked = !!c.autostart;
      lireBientot();
    });
    bSuppr.addEventListener("click", () => confirmer(c));
    li.addEventListener("dragstart", (ev) => {
      ev.dataTransfer.setData("text/plain", String(c.id));
      ev.dataTransfer.effectAllowed = "move";
    });
    li.addEventListener("dragover", (ev) => ev.preventDefault());
    li.addEventListener("drop", (ev) => {
      ev.preventDefault();
      const depuis = Number(ev.dataTransfer.getData("text/plain"));
      if (!depuis || depuis === c.id) return;
      const ids = etat.liste.map((x) => x.id).filter((x) => x !== depuis);
      ids.splice(ids.indexOf(c.id), 0, depuis);
      // The engine names a camera "cam:" and its id in the book.
      if (envoyer("cameras_reorder", { cles: ids.map((id) => "cam:" + id) })) dire("Nouvel ordre demandé…");
    });
    return li;
  }

  // ---- delete, confirmed
  const demander = boiteConfirmation(racine, "sources-confirmer", "sources");
  async function confirmer(c) {
    const oui = await demander("Supprimer « " + c.name + " » du carnet ? Ses réglages enregistrés seront perdus.", "Supprimer");
    if (!oui) return;
    if (envoyer("delete_saved", { id: c.id })) dire("Suppression demandée…");
    lireBientot();
  }

  // ---- the discovery dialog
  const dlg = el("dialog", { className: "sources__dialogue", id: "sources-decouverte" });
  const dlgEtat = el("p", { role: "status", className: "sources__message" });
  const trouves = el("ul", { className: "sources__trouves", "aria-label": "Caméras trouvées" });
  const bProfond = el("button", { type: "button", textContent: "Recherche approfondie" });
  const bFin = el("button", { type: "button", textContent: "Fermer" });
  const utilisateur = el("input", { type: "text", id: "sources-utilisateur", autocomplete: "off" });
  const motDePasse = el("input", { type: "password", id: "sources-mdp", autocomplete: "off" });
  const lU = el("label", { textContent: "Identifiant " });
  lU.append(utilisateur);
  const lM = el("label", { textContent: "Mot de passe " });
  lM.append(motDePasse);
  const identifiants = el("fieldset", { className: "sources__identifiants" }, [
    el("legend", { textContent: "Identifiants de la caméra (si elle en demande)" }), lU, lM]);
  dlg.append(el("h3", { textContent: "Caméras du réseau" }), dlgEtat, trouves, identifiants,
    el("div", { className: "sources__boutons" }, [bProfond, bFin]));
  racine.append(dlg);
  let recherche = null;

  const avecIdentifiants = (url) => {
    const u = utilisateur.value.trim();
    if (!u) return url;
    try {
      const x = new URL(url);
      if (x.username) return url;
      x.username = u;
      x.password = motDePasse.value;
      return x.toString();
    } catch {
      return url;
    }
  };

  function montrerAppareil(a, parIp) {
    const cle = a.ip || a.onvif_url || JSON.stringify(a);
    let li = parIp.get(cle);
    if (!li) {
      li = el("li", { className: "sources__trouve" });
      li.dataset.ip = a.ip || "";
      parIp.set(cle, li);
      trouves.append(li);
    }
    const rtsp = Array.isArray(a.rtsp) ? a.rtsp.filter((u) => typeof u === "string" && u) : [];
    const titre = (a.name || a.model || "Caméra") + " — " + (a.ip || "");
    const b = el("button", { type: "button", className: "sources__ajouter-trouve", textContent: "Ajouter" });
    const detail = rtsp.length ? rtsp[0] : a.rtsp_resolved === false || !a.onvif_url ? "adresse RTSP inconnue" : "adresse en cours…";
    li.replaceChildren(el("span", { textContent: titre }), el("span", { className: "sources__adresse", textContent: detail }), b);
    b.disabled = !rtsp.length;
    b.addEventListener("click", () => {
      const nomCam = a.name || a.model || a.ip || "";
      if (envoyer("add_camera", { kind: "rtsp", url: avecIdentifiants(rtsp[0]), name: nomCam, label: a.ip || "" })) {
        dire("Ajout de « " + nomCam + " » demandé…");
        dlgEtat.textContent = "Ajout de « " + nomCam + " » demandé…";
      }
    });
  }

  async function decouvrir(profond) {
    if (recherche) recherche.abort();
    const arret = new AbortController();
    recherche = arret;
    trouves.replaceChildren();
    const parIp = new Map();
    dlgEtat.textContent = profond ? "Recherche approfondie en cours…" : "Recherche en cours…";
    bProfond.disabled = true;
    try {
      const rep = await contexte.requete("/api/discover?flux=1" + (profond ? "&deep=1" : ""), { signal: arret.signal });
      const lecteur = rep.body.getReader();
      const dec = new TextDecoder();
      let reste = "";
      for (;;) {
        const { value, done } = await lecteur.read();
        if (done) break;
        reste += dec.decode(value, { stream: true });
        let i;
        while ((i = reste.indexOf("\n")) >= 0) {
          const texte = reste.slice(0, i).trim();
          reste = reste.slice(i + 1);
          if (!texte) continue;
          const m = JSON.parse(texte);
          if (m.appareil) montrerAppareil(m.appareil, parIp);
          if ("fin" in m) {
            for (const a of Array.isArray(m.fin) ? m.fin : []) montrerAppareil(a, parIp);
            dlgEtat.textContent = m.erreur ? "Recherche échouée : " + m.erreur
              : parIp.size + " caméra(s) trouvée(s)." + (profond ? "" : " Rien de plus ? Essayez la recherche approfondie.");
          }
        }
      }
    } catch (e) {
      if (!arret.signal.aborted) dlgEtat.textContent = "Recherche échouée : " + e.message;
    } finally {
      if (recherche === arret) {
        recherche = null;
        bProfond.disabled = false;
      }
    }
  }
  bDecouvrir.addEventListener("click", () => {
    dlg.showModal();
    decouvrir(false);
  });
  bProfond.addEventListener("click", () => decouvrir(true));
  bFin.addEventListener("click", () => dlg.close());
  dlg.addEventListener("close", () => {
    if (recherche) recherche.abort();
    motDePasse.value = "";
  });

  // ---- polling while shown, one request at a time
  const lecture = sondage(contexte, PERIODE_MS, async () => {
    try {
      const liste = await contexte.lireJson("/api/cameras");
      rendre(Array.isArray(liste) ? liste : []);
    } catch (e) {
      dire(e.message, true);
    }
  });
  const lireBientot = () => lecture.bientot(300);
  return {};
}
