// One camera's picture (or the programme's) as the page shows it: H.264 over /video/{cible}
// played through Media Source when the engine has a relay for it, else JPEG pictures (an MJPEG
// stream for the monitors, snapshots at a bounded rate for the tiles). Nothing is fetched while
// the page or the element is hidden. Panels draw over it on layers in the picture's own
// coordinates and get pointer events in the same coordinates.
//
//   const image = new ImageCamera(2, { repli: "instantanes" });
//   racine.append(image.element);
//   const retirer = image.ajouterCalque((ctx, repere) => { ... repere.versEcran(0.5, 0.5) ... });
//   image.surPointeur((ev, point) => { if (point) { ...; return true; } });  // true: consumed
//   image.fermer();

import { adresseWs, requete, versConnexion } from "./lien.js";

const TRAME_MAX_S = 4; // seconds of video kept behind the play position
const RETARD_MAX_S = 1.5; // behind the live edge by more than this: jump to it
const REESSAI_VIDEO_MS = 30000; // a camera without relay is asked again this often
const ATTENTE_MIN_MS = 500;
const ATTENTE_MAX_MS = 8000;

function mseDisponible() {
  return typeof MediaSource !== "undefined";
}

export class ImageCamera {
  // options.repli: "mjpeg" (a monitor: one long stream) or "instantanes" (a tile: snapshots)
  // options.periodeMs: the snapshots' period (never less than 100 ms)
  constructor(cible, options = {}) {
    this.cible = cible;
    this.repli = options.repli || (cible === "programme" ? "mjpeg" : "instantanes");
    this.periodeMs = Math.max(100, options.periodeMs || 250);
    this.element = document.createElement("div");
    this.element.className = "image-camera";
    this.video = document.createElement("video");
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.autoplay = true;
    this.video.hidden = true;
    this.img = document.createElement("img");
    this.img.alt = "";
    this.img.hidden = true;
    this.toile = document.createElement("canvas");
    this.toile.className = "image-camera__calques";
    this.texte = document.createElement("div");
    this.texte.className = "image-camera__raison";
    this.texte.setAttribute("role", "status");
    this.element.append(this.video, this.img, this.toile, this.texte);
    this.video.className = this.img.className = "image-camera__media";

    this.calques = [];
    this.pointeurs = [];
    this.raisonExterne = "";
    this.raisonPropre = "";
    this.mode = "arret"; // "video", "mjpeg", "instantanes", "arret"
    this.actif = false;
    this.visibleEcran = true;
    this.generation = 0;
    this.dessinDemande = false;
    this.urlImage = null;
    this.videoMontree = false;
    this.attente = ATTENTE_MIN_MS;

    this.surVisibilite = () => this.reevaluer();
    document.addEventListener("visibilitychange", this.surVisibilite);
    this.observateur = new IntersectionObserver((entrees) => {
      this.visibleEcran = entrees.some((e) => e.isIntersecting);
      this.reevaluer();
    });
    this.observateur.observe(this.element);
    this.redim = new ResizeObserver(() => this.redessiner());
    this.redim.observe(this.element);
    for (const m of [this.video, this.img]) {
      m.addEventListener("loadedmetadata", () => this.redessiner());
      m.addEventListener("load", () => this.redessiner());
    }
    for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel", "pointerleave", "click", "dblclick", "wheel", "contextmenu"]) {
      this.toile.addEventListener(type, (ev) => this.distribuer(ev));
    }
    this.actif = true;
    this.reevaluer();
  }

  // ---- what is shown

  changerCible(cible) {
    if (cible === this.cible) return;
    this.cible = cible;
    this.arreterTransport();
    // What was learnt of the previous picture's relay says nothing of this one.
    this.repliDepuis = 0;
    this.aUneImage = false;
    this.aRecuVideo = false;
    this.reevaluer();
  }

  // The reason the owner knows (the camera's state): shown over the picture.
  raison(texte) {
    this.raisonExterne = texte || "";
    this.afficherRaison();
  }

  raisonInterne(texte) {
    this.raisonPropre = texte || "";
    this.afficherRaison();
  }

  afficherRaison() {
    const t = this.cible === null || this.cible === undefined ? this.raisonExterne || "Aucune caméra" : this.raisonExterne || this.raisonPropre;
    if (t === this.texteAffiche) return;
    this.texteAffiche = t;
    this.texte.textContent = t;
    this.texte.hidden = !t;
    this.element.classList.toggle("image-camera--sans-image", !!t);
  }

  // The picture's own size in pixels, 0 × 0 before the first picture.
  taille() {
    if (this.mode === "video") return { largeur: this.video.videoWidth, hauteur: this.video.videoHeight };
    return { largeur: this.img.naturalWidth, hauteur: this.img.naturalHeight };
  }

  // The visible media element (for the tests' pixel reads and the panels' captures).
  media() {
    return this.mode === "video" ? this.video : this.img;
  }

  fermer() {
    this.actif = false;
    this.arreterTransport();
    document.removeEventListener("visibilitychange", this.surVisibilite);
    this.observateur.disconnect();
    this.redim.disconnect();
    this.element.remove();
  }

  // ---- layers and pointer

  // fn(ctx, repere) draws in canvas pixels; repere.versEcran(x, y) maps picture fractions
  // (0..1 across the picture) to them; repere.largeur/hauteur are the picture's own pixels.
  ajouterCalque(fn) {
    this.calques.push(fn);
    this.redessiner();
    return () => {
      this.calques = this.calques.filter((c) => c !== fn);
      this.redessiner();
    };
  }

  // fn(ev, point) with point = {x, y} in picture fractions, null outside the picture; the last
  // added handler runs first and one that returns true consumes the event.
  surPointeur(fn) {
    this.pointeurs.unshift(fn);
    return () => {
      this.pointeurs = this.pointeurs.filter((p) => p !== fn);
    };
  }

  // Where the picture lies in the element (letterboxed, its ratio kept), in CSS pixels.
  cadre() {
    const w = this.toile.clientWidth;
    const h = this.toile.clientHeight;
    const { largeur, hauteur } = this.taille();
    if (!largeur || !hauteur || !w || !h) return { x: 0, y: 0, l: w, h: h };
    const e = Math.min(w / largeur, h / hauteur);
    const l = largeur * e;
    const hh = hauteur * e;
    return { x: (w - l) / 2, y: (h - hh) / 2, l, h: hh };
  }

  versImage(ev) {
    const r = this.toile.getBoundingClientRect();
    const c = this.cadre();
    const x = (ev.clientX - r.left - c.x) / c.l;
    const y = (ev.clientY - r.top - c.y) / c.h;
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
    return { x, y };
  }

  distribuer(ev) {
    const point = this.versImage(ev);
    for (const fn of this.pointeurs) {
      let pris = false;
      try {
        pris = fn(ev, point) === true;
      } catch (e) {
        console.error(e);
      }
      if (pris) return;
    }
  }

  redessiner() {
    if (this.dessinDemande) return;
    this.dessinDemande = true;
    requestAnimationFrame(() => {
      this.dessinDemande = false;
      this.dessiner();
    });
  }

  dessiner() {
    const t = this.toile;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.round(t.clientWidth * ratio);
    const h = Math.round(t.clientHeight * ratio);
    if (t.width !== w || t.height !== h) {
      t.width = w;
      t.height = h;
    }
    const ctx = t.getContext("2d");
    ctx.clearRect(0, 0, w, h);
    if (!this.calques.length) return;
    const c = this.cadre();
    const { largeur, hauteur } = this.taille();
    const repere = {
      largeur,
      hauteur,
      ratio,
      cadre: { x: c.x * ratio, y: c.y * ratio, l: c.l * ratio, h: c.h * ratio },
      versEcran: (x, y) => [(c.x + x * c.l) * ratio, (c.y + y * c.h) * ratio],
    };
    for (const fn of this.calques) {
      ctx.save();
      try {
        fn(ctx, repere);
      } catch (e) {
        console.error(e);
      }
      ctx.restore();
    }
  }

  // ---- transports

  doitTourner() {
    return this.actif && !document.hidden && this.visibleEcran && this.cible !== null && this.cible !== undefined;
  }

  reevaluer() {
    this.afficherRaison();
    if (!this.doitTourner()) {
      if (this.mode !== "arret") this.arreterTransport();
      return;
    }
    if (this.mode === "arret") this.lancer();
  }

  // Asked again from outside (the link came back): a JPEG stream that may have died restarts.
  relancer() {
    if (this.mode === "arret") return this.reevaluer();
    if (this.mode === "mjpeg") {
      this.arreterTransport();
      this.reevaluer();
    }
  }

  lancer() {
    const gen = ++this.generation;
    if (mseDisponible() && !(this.repliDepuis && performance.now() - this.repliDepuis < REESSAI_VIDEO_MS)) {
      this.lancerVideo(gen);
    } else {
      this.lancerRepli(gen);
    }
  }

  arreterTransport() {
    this.generation += 1;
    const etait = this.mode;
    this.mode = "arret";
    clearTimeout(this.minuterie);
    clearTimeout(this.reessaiVideo);
    if (this.sonde) {
      this.sonde.onclose = null;
      this.sonde.close(1000);
      this.sonde = null;
    }
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.onmessage = ws.onclose = ws.onerror = null;
      try {
        ws.close(1000);
      } catch (e) {
        // already closed
      }
    }
    this.fermerMse();
    if (this.controle) this.controle.abort();
    this.controle = null;
    // An MJPEG stream ends only when its image lets go of it.
    if (etait === "mjpeg") {
      this.img.onload = this.img.onerror = null;
      this.img.removeAttribute("src");
    }
  }

  fermerMse() {
    if (this.mse) {
      try {
        if (this.mse.readyState === "open") this.mse.endOfStream();
      } catch (e) {
        // closing anyway
      }
      URL.revokeObjectURL(this.video.src);
      this.video.removeAttribute("src");
      this.video.load();
    }
    this.mse = null;
    this.tampon = null;
    this.file = [];
  }

  lancerVideo(gen) {
    this.mode = "video";
    // The picture shown so far (a snapshot, the MJPEG stream) stays until the video's first one.
    this.videoMontree = false;
    this.raisonInterne(this.aUneImage ? "" : "Connexion au flux…");
    const ws = new WebSocket(adresseWs("/video/" + encodeURIComponent(this.cible)));
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    this.file = [];
    this.enteteAttendu = false;
    let repli = false;
    ws.onmessage = (ev) => {
      if (gen !== this.generation) return;
      if (typeof ev.data === "string") {
        let m;
        try {
          m = JSON.parse(ev.data);
        } catch (e) {
          return;
        }
        if (m.type === "fallback") {
          repli = true;
          this.raisonRepli = m.raison || "";
        } else if (m.type === "reset") {
          this.fermerMse();
        } else if (m.type === "init") {
          this.ouvrirMse(m, gen);
        }
        return;
      }
      this.attente = ATTENTE_MIN_MS;
      this.pousser(ev.data);
    };
    ws.onclose = (ev) => {
      if (gen !== this.generation) return;
      this.ws = null;
      if (ev.code === 1008) {
        versConnexion();
        return;
      }
      this.fermerMse();
      if (repli || !this.aRecuVideo) {
        // No relay for this picture (or none reachable): JPEG pictures instead, the video asked
        // again later.
        this.repliDepuis = performance.now();
        this.lancerRepli(gen);
        return;
      }
      this.raisonInterne("Flux vidéo coupé — reconnexion…");
      const attente = this.attente;
      this.attente = Math.min(ATTENTE_MAX_MS, this.attente * 2);
      this.aRecuVideo = false;
      this.minuterie = setTimeout(() => {
        if (gen === this.generation && this.doitTourner()) this.lancerVideo(gen);
      }, attente);
    };
  }

  ouvrirMse(init, gen) {
    this.fermerMse();
    if (!MediaSource.isTypeSupported(init.mime)) {
      this.raisonRepli = "format vidéo non lu par ce navigateur";
      if (this.ws) this.ws.close(1000);
      return;
    }
    this.marge = typeof init.marge === "number" ? init.marge : 0;
    const ms = new MediaSource();
    this.mse = ms;
    this.file = [];
    this.video.src = URL.createObjectURL(ms);
    ms.addEventListener("sourceopen", () => {
      if (gen !== this.generation || this.mse !== ms) return;
      try {
        this.tampon = ms.addSourceBuffer(init.mime);
      } catch (e) {
        this.raisonRepli = "format vidéo refusé par ce navigateur";
        if (this.ws) this.ws.close(1000);
        return;
      }
      this.tampon.mode = "segments";
      this.tampon.addEventListener("updateend", () => this.apresAjout());
      this.tampon.addEventListener("error", () => {
        if (this.ws) this.ws.close(1000);
      });
      this.vider();
    }, { once: true });
  }

  pousser(octets) {
    this.aRecuVideo = true;
    this.file.push(octets);
    // Far behind (a hidden tab, a slow machine): drop what waits and keep the header and the
    // newest fragments, the decoder catches up at the next key frame.
    if (this.file.length > 120) this.file.splice(1, this.file.length - 30);
    this.vider();
  }

  vider() {
    const t = this.tampon;
    if (!t || t.updating || !this.file.length || !this.mse || this.mse.readyState !== "open") return;
    const octets = this.file.shift();
    try {
      t.appendBuffer(octets);
    } catch (e) {
      if (e.name === "QuotaExceededError") {
        this.file.unshift(octets);
        this.rogner(true);
      } else if (this.ws) {
        this.ws.close(1000);
      }
    }
  }

  apresAjout() {
    const v = this.video;
    const b = this.tampon && this.tampon.buffered;
    if (b && b.length) {
      const fin = b.end(b.length - 1);
      const retard = Math.max(RETARD_MAX_S, this.marge * 2);
      if (fin - v.currentTime > retard) v.currentTime = Math.max(b.start(b.length - 1), fin - Math.max(0.1, this.marge));
      if (v.paused) v.play().catch(() => {});
      if (!this.videoMontree && v.readyState >= 2) this.premiereImage();
      else if (!this.videoMontree) v.addEventListener("loadeddata", () => this.premiereImage(), { once: true });
    }
    if (!this.rogner(false)) this.vider();
  }

  premiereImage() {
    if (this.mode !== "video") return;
    this.aUneImage = true;
    this.videoMontree = true;
    this.video.hidden = false;
    this.img.hidden = true;
    this.raisonInterne("");
    this.redessiner();
  }

  // Keeps a few seconds behind the play position; true when a removal started.
  rogner(force) {
    const t = this.tampon;
    if (!t || t.updating || !t.buffered.length) return false;
    const debut = t.buffered.start(0);
    const limite = this.video.currentTime - (force ? 0.5 : TRAME_MAX_S);
    if (limite - debut < (force ? 0 : 1)) return false;
    try {
      t.remove(debut, limite);
      return true;
    } catch (e) {
      return false;
    }
  }

  lancerRepli(gen) {
    if (gen !== this.generation) return;
    if (this.repli === "mjpeg") {
      this.mode = "mjpeg";
      const chemin = this.cible === "programme" ? "/stream" : "/camera/" + encodeURIComponent(this.cible);
      this.img.onload = () => {
        if (gen !== this.generation) return;
        this.montrerImage();
      };
      this.img.onerror = () => {
        if (gen !== this.generation) return;
        this.raisonInterne("Image indisponible — reconnexion…");
        this.minuterie = setTimeout(() => {
          if (gen === this.generation && this.doitTourner()) {
            this.mode = "arret";
            this.lancer();
          }
        }, this.attente);
        this.attente = Math.min(ATTENTE_MAX_MS, this.attente * 2);
      };
      this.img.src = chemin + "?t=" + Date.now();
      if (!this.aUneImage) this.raisonInterne("Connexion à l'image…");
    } else {
      this.mode = "instantanes";
      this.instantane(gen);
    }
    // The video is asked again later, beside the JPEG pictures that go on meanwhile: a relay
    // may have come since.
    if (mseDisponible()) this.reessaiVideo = setTimeout(() => this.sonderVideo(gen), REESSAI_VIDEO_MS);
  }

  sonderVideo(gen) {
    if (gen !== this.generation || !this.doitTourner()) return;
    const ws = new WebSocket(adresseWs("/video/" + encodeURIComponent(this.cible)));
    this.sonde = ws;
    let trouve = false;
    ws.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (m.type === "init") trouve = true;
      ws.close(1000);
    };
    ws.onclose = () => {
      if (this.sonde === ws) this.sonde = null;
      if (gen !== this.generation || !this.doitTourner()) return;
      if (trouve) {
        this.arreterTransport();
        this.repliDepuis = 0;
        this.lancer();
      } else {
        this.reessaiVideo = setTimeout(() => this.sonderVideo(gen), REESSAI_VIDEO_MS);
      }
    };
  }

  montrerImage() {
    this.attente = ATTENTE_MIN_MS;
    if (this.img.hidden) {
      this.img.hidden = false;
      this.video.hidden = true;
    }
    this.aUneImage = true;
    this.raisonInterne("");
    this.redessiner();
  }

  // One snapshot at a time, then the next after the period.
  async instantane(gen) {
    const debut = performance.now();
    this.controle = new AbortController();
    try {
      const r = await requete("/snapshot/" + encodeURIComponent(this.cible), { signal: this.controle.signal });
      const blob = await r.blob();
      if (gen !== this.generation) return;
      const url = URL.createObjectURL(blob);
      await new Promise((ok, ko) => {
        this.img.onload = ok;
        this.img.onerror = ko;
        this.img.src = url;
      });
      if (this.urlImage) URL.revokeObjectURL(this.urlImage);
      this.urlImage = url;
      if (gen !== this.generation) return;
      this.montrerImage();
    } catch (e) {
      if (gen !== this.generation || (e && e.name === "AbortError")) return;
      this.raisonInterne("Image indisponible — nouvel essai…");
      this.attente = Math.min(ATTENTE_MAX_MS, this.attente * 2);
    }
    if (gen !== this.generation) return;
    const reste = Math.max(this.periodeMs - (performance.now() - debut), this.raisonPropre ? this.attente : 0);
    this.minuterie = setTimeout(() => {
      if (gen === this.generation && this.doitTourner()) this.instantane(gen);
    }, reste);
  }
}
