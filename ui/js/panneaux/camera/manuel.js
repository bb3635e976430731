// Manual motion of the selected camera: the pad (speed grows with the distance from its
// centre), the zoom rocker, focus near/far, the arrows and +/- held on the keyboard, the stop
// button and the phone's authority. A held gesture sends one command when it starts and one
// when it ends, never a stream.

import { el } from "./outils.js";

const VITESSE_CLAVIER = 0.5;
const VITESSE_ZOOM = 0.5;
const VITESSE_MISE_AU_POINT = 0.5;

// etat: { positionRepondue(), miseAuPoint() } what the engine's routes said of this camera: its
// latest position read answered with a position, its imaging offers a focus.
export function monterManuel(racine, contexte, cameraDe, etat) {
  const pad = el("div", { class: "camera-pad", id: "camera-pad", role: "button", tabindex: "0",
    "aria-label": "Pavé de mouvement : appuyez loin du centre pour aller plus vite" },
  el("span", { class: "camera-pad__centre" }));
  const zoomMoins = el("button", { type: "button", id: "camera-zoom-moins", texte: "Zoom −", "aria-label": "Zoom arrière (maintenir)" });
  const zoomPlus = el("button", { type: "button", id: "camera-zoom-plus", texte: "Zoom +", "aria-label": "Zoom avant (maintenir)" });
  const pres = el("button", { type: "button", id: "camera-map-pres", texte: "Point près", "aria-label": "Mise au point plus près (maintenir)" });
  const loin = el("button", { type: "button", id: "camera-map-loin", texte: "Point loin", "aria-label": "Mise au point plus loin (maintenir)" });
  const stop = el("button", { type: "button", id: "camera-stop", class: "camera-stop", texte: "Stop" });
  const autorite = el("p", { class: "camera-autorite", id: "camera-autorite", role: "status" });
  const reprendre = el("button", { type: "button", id: "camera-reprendre", texte: "Reprendre les moteurs" });
  const rendre = el("button", { type: "button", id: "camera-rendre", texte: "Rendre au téléphone" });
  const etatMoteurs = el("p", { class: "camera-moteurs", id: "camera-moteurs", role: "status" });
  racine.append(
    el("div", { class: "camera-manuel" }, pad,
      el("div", { class: "camera-manuel__boutons" },
        el("div", { class: "rangee", role: "group", "aria-label": "Zoom" }, zoomMoins, zoomPlus),
        el("div", { class: "rangee", role: "group", "aria-label": "Mise au point" }, pres, loin),
        stop)),
    etatMoteurs,
    el("div", { class: "rangee" }, autorite, reprendre, rendre),
    el("p", { class: "camera-aide", texte: "Clavier : flèches pour tourner, + et − pour zoomer (maintenir)." }));

  const camera = () => cameraDe();
  const ptz = (membres) => {
    const id = camera();
    if (id === null) return false;
    return contexte.envoyer("camera_ptz", { camera_id: id, ...membres });
  };

  // A held gesture: fin() runs once when it ends, whichever way it ends.
  const tenir = (element, debut, fin) => {
    let tenu = null;
    const relacher = (ev) => {
      if (tenu === null || (ev && ev.pointerId !== undefined && ev.pointerId !== tenu)) return;
      tenu = null;
      element.classList.remove("tenu");
      fin();
    };
    element.addEventListener("pointerdown", (ev) => {
      // A disabled button still hears the pointer: it starts nothing.
      if (ev.button !== 0 || tenu !== null || element.disabled) return;
      ev.preventDefault();
      tenu = ev.pointerId;
      try {
        element.setPointerCapture(ev.pointerId);
      } catch (e) {
        // a synthetic pointer: no capture, the leave ends it
      }
      element.classList.add("tenu");
      debut(ev);
    });
    for (const t of ["pointerup", "pointercancel", "lostpointercapture", "pointerleave"]) element.addEventListener(t, relacher);
    element.addEventListener("contextmenu", (ev) => ev.preventDefault());
  };

  // Pad: the vector from the centre, its length the speed (a quarter from the centre is slow).
  tenir(pad, (ev) => {
    const r = pad.getBoundingClientRect();
    const dx = (ev.clientX - (r.left + r.width / 2)) / (r.width / 2);
    const dy = (ev.clientY - (r.top + r.height / 2)) / (r.height / 2);
    const borne = (v) => Math.max(-1, Math.min(1, Math.round(v * 100) / 100));
    ptz({ kind: "move", pan: borne(dx), tilt: borne(-dy) });
  }, () => ptz({ kind: "stop" }));
  tenir(zoomPlus, () => ptz({ kind: "zoom", speed: VITESSE_ZOOM }), () => ptz({ kind: "stop" }));
  tenir(zoomMoins, () => ptz({ kind: "zoom", speed: -VITESSE_ZOOM }), () => ptz({ kind: "stop" }));
  // The focus commands act on the engine's tuned camera: none while the panel shows no camera.
  const focus = (action, membres) => camera() !== null && contexte.envoyer(action, membres);
  tenir(pres, () => focus("focus_move", { speed: -VITESSE_MISE_AU_POINT }), () => focus("focus_stop", {}));
  tenir(loin, () => focus("focus_move", { speed: VITESSE_MISE_AU_POINT }), () => focus("focus_stop", {}));
  stop.addEventListener("click", () => contexte.envoyer("stop", {}));

  // Keys held: one command at each press and each release, the held arrows combined.
  const tenues = new Set();
  const envoyerFleches = () => {
    let pan = 0;
    let tilt = 0;
    if (tenues.has("ArrowLeft")) pan -= VITESSE_CLAVIER;
    if (tenues.has("ArrowRight")) pan += VITESSE_CLAVIER;
    if (tenues.has("ArrowUp")) tilt += VITESSE_CLAVIER;
    if (tenues.has("ArrowDown")) tilt -= VITESSE_CLAVIER;
    if (pan === 0 && tilt === 0) ptz({ kind: "stop" });
    else ptz({ kind: "move", pan, tilt });
  };
  for (const f of ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]) {
    contexte.raccourci(f, () => {
      tenues.add(f);
      envoyerFleches();
    }, {
      haut: () => {
        if (!tenues.delete(f)) return;
        envoyerFleches();
      },
    });
  }
  for (const [touche, sens] of [["+", 1], ["-", -1]]) {
    contexte.raccourci(touche, () => ptz({ kind: "zoom", speed: sens * VITESSE_ZOOM }), { haut: () => ptz({ kind: "stop" }) });
  }

  reprendre.addEventListener("click", () => {
    const id = camera();
    if (id !== null) contexte.envoyer("set_remote_authority", { camera_id: id, value: true });
  });
  rendre.addEventListener("click", () => {
    const id = camera();
    if (id !== null) contexte.envoyer("set_remote_authority", { camera_id: id, value: false });
  });

  let vu = "";
  return {
    rendre() {
      const id = camera();
      const cam = contexte.cameras().find((c) => c.id === id) || null;
      const motorisee = !!(cam && cam.has_ptz);
      const a = cam ? cam.remote_authority : undefined;
      const injoignable = contexte.lien.injoignable();
      const repondue = etat.positionRepondue();
      const miseAuPoint = motorisee && etat.miseAuPoint();
      const cle = [id, motorisee, a, cam && cam.ptz_error, injoignable, repondue, miseAuPoint].join("|");
      if (cle === vu) return;
      vu = cle;
      for (const b of [pad, zoomMoins, zoomPlus]) b.classList.toggle("inactif", !motorisee);
      stop.disabled = !motorisee;
      // Focus only where the camera's imaging offers one.
      for (const b of [pres, loin]) b.disabled = !miseAuPoint;
      // A motor failure is said whether the motors are connected or not; ready only once a
      // position read of the camera answered with a position, and nothing is known of an engine
      // out of reach.
      etatMoteurs.textContent = !cam ? "Aucune caméra choisie"
        : injoignable ? cam.name + " : état des moteurs inconnu"
          : motorisee ? cam.name + (cam.ptz_error ? " : moteurs en défaut — " + cam.ptz_error
            : repondue ? " : moteurs prêts" : " : moteurs en attente de réponse")
            : cam.name + " : sans moteurs" + (cam.ptz_error ? " — " + cam.ptz_error : "");
      const avecTelephone = a === true || a === false;
      autorite.textContent = !avecTelephone ? "Téléphone : aucun lien" : a ? "Moteurs : la régie" : "Moteurs : le téléphone";
      reprendre.hidden = !avecTelephone || a === true;
      rendre.hidden = !avecTelephone || a === false;
    },
  };
}
