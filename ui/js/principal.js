// The operator's page. The frame owns the link, the monitors, the camera strip, the tabs, the
// page log and the state line; each tab's panel is a module of its own under js/panneaux/
// (its styles under css/panneaux/, scoped under #panneau-<nom>), which no other file touches.
//
// A panel module exports one function:
//   export function monter(racine, contexte) { ... }
// called once at start with its tab's <section id="panneau-<nom>"> and the contexte below. It
// may return an object; nothing of it is used yet. What `contexte` holds:
//   lien                      the /ws link itself (lien.record, lien.vu, lien.journal, lien.etat)
//   record()                  the latest telemetry record (null before the first)
//   surRecord(fn)             fn(record) at most once per animation frame when a new one came;
//                             returns the function that unsubscribes
//   surVu(fn)                 fn(vu), the sound-meter message's record, the same way
//   surEtatLien(fn)           fn("connexion" | "ouvert" | "coupe")
//   envoyer(action, membres)  one command object on /ws; returns the request id ("requete")
//                             for the commands that take one, true otherwise, false when the
//                             link is down (nothing queued: the operator acts again)
//   nouvelleRequete()         a fresh request id, for a command built by hand
//   lireJson(chemin, opts)    GET of a JSON route; throws an Error whose message is the
//                             engine's French sentence (a lost session goes to the login page)
//   posterJson(chemin, corps) POST of a JSON body, same errors; the parsed answer
//   requete(chemin, opts)     the raw fetch with the same errors (pictures, files, streamed answers)
//   journal                   { entrees(), surNouvelles(fn(nouvelles, toutes)) } the page log
//   signalerErreur(e)         the page's own fault to the engine log (ui_error)
//   noter(texte)              a line on the engine's page log from the page (ui_note)
//   cameraSelectionnee()      the camera being tuned (studio.selected, else the programme's)
//   selectionner(id)          asks the engine to tune that camera (studio_select)
//   cameras()                 the studio's cameras of the latest record, in the strip's order
//   moniteurs.apercu          the preview and programme monitors: ImageCamera objects
//   moniteurs.programme       (image_camera.js: ajouterCalque, surPointeur, versImage, taille,
//                             media, raison)
//   tuile(id), tuiles()       a camera tile's ImageCamera; surTuiles(fn(map id → image)) when
//                             tiles come and go
//   ImageCamera               the class, for a panel's own picture (new ImageCamera(id, options))
//   raccourci(touche, fn, options)  a keyboard shortcut owned by this panel (clavier.js); throws
//                             when another owner holds it. The frame holds 1–9, Enter and Space.
//   onglet                    { nom, visible(), surVisibilite(fn(visible)), montrer() }
//                             poll routes only while visible() holds
// Worth knowing: a click on a tile's picture prepares that camera unless a panel's pointer
// handler returned true for it (a drag ends with a click: consume it); Enter and Space take
// everywhere but in text fields and lists; the browser grants six HTTP connections to the
// engine and the frame holds two long ones (the programme and the preview as MJPEG when the
// engine has no H.264 for them): prefer snapshots or /video to another MJPEG stream. An
// ImageCamera in a tab not shown fetches nothing by itself.

import { Lien, lireJson, posterJson, requete, nouvelleRequete } from "./lien.js";
import { ImageCamera } from "./image_camera.js";
import * as clavier from "./clavier.js";
import { Onglets } from "./onglets.js";
import { monterRegie } from "./regie.js";
import { monterJournal } from "./journal_page.js";
import { monterEtat } from "./etat.js";
import * as camera from "./panneaux/camera.js";
import * as performances from "./panneaux/performances.js";
import * as autopilot from "./panneaux/autopilot.js";
import * as direct from "./panneaux/direct.js";
import * as son from "./panneaux/son.js";
import * as synchro from "./panneaux/synchro.js";
import * as sources from "./panneaux/sources.js";
import * as personnes from "./panneaux/personnes.js";
import * as etalonnage from "./panneaux/etalonnage.js";
import * as videos from "./panneaux/videos.js";
import * as journal from "./panneaux/journal.js";

const PANNEAUX = [
  ["camera", "Caméra", camera],
  ["autopilot", "Auto pilot", autopilot],
  ["direct", "Direct", direct],
  ["son", "Son", son],
  ["synchro", "Synchro", synchro],
  ["sources", "Sources", sources],
  ["personnes", "Personnes", personnes],
  ["etalonnage", "Étalonnage", etalonnage],
  ["videos", "Vidéos", videos],
  ["journal", "Journal", journal],
  ["performances", "Performances", performances],
];

const lien = new Lien();

window.addEventListener("error", (ev) => lien.signalerErreur(ev.error || ev.message));
window.addEventListener("unhandledrejection", (ev) => lien.signalerErreur(ev.reason));
clavier.installer((e) => lien.signalerErreur(e));

const base = {
  lien,
  record: () => lien.record,
  surRecord: (fn) => lien.surRecord(fn),
  surVu: (fn) => lien.surVu(fn),
  surEtatLien: (fn) => lien.surEtat(fn),
  envoyer: (action, membres) => lien.envoyer(action, membres),
  nouvelleRequete,
  lireJson,
  posterJson,
  requete,
  journal: {
    entrees: () => lien.journal.slice(),
    surNouvelles: (fn) => lien.surJournal(fn),
  },
  signalerErreur: (e) => lien.signalerErreur(e),
  noter: (texte) => lien.envoyer("ui_note", { message: String(texte) }),
  cameraSelectionnee: () => {
    const s = (lien.record && lien.record.studio) || {};
    if (typeof s.selected === "number") return s.selected;
    return typeof s.program === "number" ? s.program : null;
  },
  selectionner: (id) => lien.envoyer("studio_select", { camera_id: id }),
  cameras: () => {
    const s = (lien.record && lien.record.studio) || {};
    return Array.isArray(s.cameras) ? s.cameras : [];
  },
  ImageCamera,
};

const regie = monterRegie(base);
Object.assign(base, {
  moniteurs: regie.moniteurs,
  tuile: regie.tuile,
  tuiles: regie.tuiles,
  surTuiles: regie.surTuiles,
});
monterEtat(lien);
monterJournal(document.getElementById("journal-lignes"), document.getElementById("journal-niveau"), lien);

const onglets = new Onglets(document.getElementById("onglets"), document.getElementById("pages-onglets"));
for (const [nom, titre, module] of PANNEAUX) {
  const o = onglets.ajouter(nom, titre);
  const contexte = {
    ...base,
    onglet: onglets.vuePour(nom),
    raccourci: (touche, fn, options) => clavier.enregistrer(touche, nom, fn, options),
  };
  try {
    module.monter(o.page, contexte);
  } catch (e) {
    // One broken panel leaves the others and the control room working.
    o.page.textContent = "Panneau indisponible : " + (e && e.message ? e.message : e);
    lien.signalerErreur(e);
  }
}
onglets.premier();
lien.demarrer();

// For the tests and the console: the link and the frame's pieces, nothing more.
window.vistrel = { lien, regie, onglets };
