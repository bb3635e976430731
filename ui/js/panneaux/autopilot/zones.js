// The Auto pilot's zones: the list with its side form, and the rectangles on the camera
// pictures. A zone is drawn, moved or resized only while "Dessiner les zones" is on; other
// clicks on the pictures are left to the other panels and the tiles.

const COULEURS = {
  repos: "rgba(200, 200, 200, 0.9)",
  occupee: "rgba(255, 200, 0, 0.95)",
  confirmee: "rgba(255, 140, 0, 0.95)",
  attente: "rgba(80, 160, 255, 0.95)",
  servie: "rgba(255, 40, 40, 0.95)",
  retenue: "rgba(200, 80, 255, 0.95)",
};
// The view's problem codes, as the operator reads them.
const PROBLEMES = {
  sans_plan: "plan à mémoriser : la zone tient un plan",
  sans_taille: "référence de taille à prendre",
  plan_non_atteint: "la caméra n'a pas atteint le plan",
  sans_photo: "personne attendue à nommer",
  sans_cadre: "zone sans cadre : tracez-la de nouveau",
  hors_champ: "hors du champ de la caméra",
  champ_non_mesure: "champ de la caméra non mesuré : étalonnez le zoom",
  angle_non_mesure: "angles de la caméra non mesurés : étalonnez-la",
};
const probleme = (code) => PROBLEMES[code] || code;
// The values of a zone's rules the engine knows, as the operator reads them.
const GENRES = [
  ["anonyme", "Une présence (quelqu'un dans la zone)"],
  ["reconnaissance", "Une personne reconnue"],
];
const DIVERTS = [
  ["tous", "Mouvements et vidéos"],
  ["direct", "Mouvements de caméra seulement"],
  ["videos", "Vidéos seulement"],
  ["aucun", "Aucun"],
];
const ACTIONS = [
  ["suivi", "Suivre la personne"],
  ["plan", "Tenir le plan mémorisé"],
];
const POIGNEE = 0.04; // the resize handle's size, in picture fractions
const TAILLE_MIN = 0.02;

function borne(x) {
  return Math.max(0, Math.min(1, x));
}

function arrondi(x) {
  return Math.round(x * 10000) / 10000;
}

export function monterZones(racine, contexte, { vue, el, bouton, barre, PHASES }) {
  let dessin = false;
  let geste = null; // { image, camera, mode: "nouveau"|"deplacer"|"taille", depart, rect, zone }
  let choisie = null; // the zone shown in the form
  let glisse = null; // the zone id dragged in the list

  const basculer = bouton("Dessiner les zones", () => {
    dessin = !dessin;
    basculer.setAttribute("aria-pressed", String(dessin));
    basculer.classList.toggle("ap-actif", dessin);
    redessinerTout();
  }, { id: "ap-dessiner", "aria-pressed": "false" });
  const aide = el("p", { class: "ap-discret", text: "Tracez un rectangle sur l'image d'une caméra ; faites glisser une zone pour la déplacer, son coin pour la redimensionner." });
  const liste = el("ol", { id: "ap-zones", class: "ap-zones__liste" });
  const formulaire = el("form", { id: "ap-zone-form", class: "ap-zone-form", "aria-label": "Règles de la zone" });
  formulaire.hidden = true;
  racine.append(el("h3", { text: "Zones" }), basculer, aide, liste, formulaire);

  // ---- the form of the chosen zone: every rule of the zone, bounded as the engine's project
  // reader bounds it (the engine corrects a value out of bounds and the field reads it back)
  const fNom = el("input", { type: "text", id: "ap-zone-nom", maxlength: "60" });
  const fActive = el("input", { type: "checkbox", id: "ap-zone-active" });
  const fGenre = choix("ap-zone-genre", GENRES);
  const fIdentite = el("input", { type: "text", id: "ap-zone-identite", maxlength: "60", placeholder: "Nom de la personne" });
  const fDivert = choix("ap-zone-divert", DIVERTS);
  const fMax = el("input", { type: "number", id: "ap-zone-max", min: "1", max: "16", step: "1" });
  const fAction = choix("ap-zone-action", ACTIONS);
  const fVerrouPt = el("input", { type: "checkbox", id: "ap-zone-verrou-pt" });
  const fVerrouZoom = el("input", { type: "checkbox", id: "ap-zone-verrou-zoom" });
  const fTaille = el("input", { type: "checkbox", id: "ap-zone-taille" });
  // Head sizes in percent of the picture's height, margins in percent of the reference.
  const fReference = nombre("ap-zone-reference", 0.1, 100, 0.1);
  const fTolerance = nombre("ap-zone-tolerance", 0, 100, 1);
  const fMoins = nombre("ap-zone-marge-moins", 0, 95, 1);
  const fPlus = nombre("ap-zone-marge-plus", 0, 400, 1);
  const fBornes = el("p", { class: "ap-discret", id: "ap-zone-bornes" });
  const fInfo = el("p", { class: "ap-discret", id: "ap-zone-info" });
  const fRefus = el("p", { class: "ap-refus", id: "ap-zone-refus", role: "status" });

  // The engine says no with a warning line on the page log: the one that follows a gesture of
  // this form is shown under it.
  let attenteRefus = 0;
  const REFUS_FENETRE_MS = 4000;
  const attendreRefus = () => {
    attenteRefus = Date.now() + REFUS_FENETRE_MS;
    fRefus.textContent = "";
  };
  contexte.journal.surNouvelles((nouvelles) => {
    if (Date.now() > attenteRefus) return;
    for (const e of nouvelles) if (e && (e.level === "warn" || e.level === "error") && typeof e.msg === "string") fRefus.textContent = e.msg;
  });
  const modifier = (membres) => {
    if (choisie === null) return;
    attendreRefus();
    contexte.envoyer("zone_update", { zone_id: choisie, ...membres });
  };
  const ordreZone = (action) => () => {
    if (choisie === null) return;
    attendreRefus();
    contexte.envoyer(action, { zone_id: choisie });
  };
  const surNombre = (champ, membre, facteur = 1) => champ.addEventListener("change", () => {
    const x = Number(champ.value);
    if (champ.value.trim() !== "" && Number.isFinite(x)) modifier({ [membre]: x / facteur });
  });
  fNom.addEventListener("change", () => modifier({ name: fNom.value.trim() }));
  fActive.addEventListener("change", () => modifier({ enabled: fActive.checked }));
  fGenre.addEventListener("change", () => modifier({ kind: fGenre.value }));
  fIdentite.addEventListener("change", () => modifier({ identite: fIdentite.value.trim() }));
  fDivert.addEventListener("change", () => modifier({ divert_choix: fDivert.value }));
  fMax.addEventListener("change", () => {
    const n = Math.round(Number(fMax.value));
    if (fMax.value.trim() !== "" && Number.isFinite(n)) modifier({ max_personnes: n });
  });
  fAction.addEventListener("change", () => modifier({ action_zone: fAction.value }));
  fVerrouPt.addEventListener("change", () => modifier({ verrou_pt: fVerrouPt.checked }));
  fVerrouZoom.addEventListener("change", () => modifier({ verrou_zoom: fVerrouZoom.checked }));
  fTaille.addEventListener("change", () => modifier({ taille_filtre: fTaille.checked }));
  surNombre(fReference, "taille_reference", 100);
  surNombre(fTolerance, "taille_tolerance");
  surNombre(fMoins, "taille_marge_moins");
  surNombre(fPlus, "taille_marge_plus");
  formulaire.addEventListener("submit", (ev) => ev.preventDefault());
  const ligneForm = (controle, texte, bornes) => el("label", { class: "ap-champ", for: controle.id }, texte + (bornes ? " (" + bornes + ")" : "") + " ", controle);
  const caseForm = (controle, texte) => el("label", { class: "ap-champ" }, controle, " " + texte);
  formulaire.append(
    ligneForm(fNom, "Nom"),
    caseForm(fActive, "Active"),
    ligneForm(fGenre, "Déclenchée par"),
    ligneForm(fIdentite, "Personne attendue"),
    ligneForm(fDivert, "Divertissements pendant son plan"),
    ligneForm(fMax, "Personnes au plus", "1 à 16 ; plus d'une : zone de groupe"),
    ligneForm(fAction, "Action"),
    caseForm(fVerrouPt, "Verrouiller le pan et le tilt sur le plan"),
    caseForm(fVerrouZoom, "Verrouiller le zoom sur le plan"),
    el("fieldset", { class: "ap-zone-taille" },
      el("legend", { text: "Taille des têtes" }),
      caseForm(fTaille, "Filtrer par taille de tête"),
      ligneForm(fReference, "Référence, % de la hauteur", "0,1 à 100"),
      ligneForm(fTolerance, "Tolérance, %", "0 à 100"),
      ligneForm(fMoins, "Marge en dessous, %", "0 à 95"),
      ligneForm(fPlus, "Marge au-dessus, %", "0 à 400"),
      fBornes,
      bouton("Prendre la taille de la personne mesurée", ordreZone("zone_taille_capturer"), { id: "ap-zone-taille-capturer" }),
    ),
    bouton("Mémoriser le plan", ordreZone("zone_capture_plan"), { id: "ap-zone-plan" }),
    bouton("Supprimer la zone", () => {
      if (choisie !== null && window.confirm("Supprimer cette zone ?")) contexte.envoyer("zone_remove", { zone_id: choisie });
    }, { id: "ap-zone-supprimer" }),
    fInfo,
    fRefus,
  );

  function choix(id, options) {
    const s = el("select", { id });
    for (const [v, t] of options) s.append(el("option", { value: v, text: t }));
    return s;
  }

  function nombre(id, min, max, pas) {
    return el("input", { type: "number", id, min: String(min), max: String(max), step: String(pas) });
  }

  function zonesDe(camera) {
    const v = vue();
    return ((v && v.zones) || []).filter((z) => z.camera_id === camera && Array.isArray(z.rect));
  }

  // ---- the pictures' layers and gestures
  const branchees = new Map(); // ImageCamera → camera id getter
  function brancher(image, camera) {
    if (!image || branchees.has(image)) return;
    branchees.set(image, camera);
    image.ajouterCalque((ctx, repere) => calque(ctx, repere, camera()));
    image.surPointeur((ev, point) => pointeur(image, camera(), ev, point));
  }

  function calque(ctx, repere, camera) {
    if (camera === null || camera === undefined) return;
    const ratio = repere.ratio || 1;
    const enCours = geste && geste.camera === camera ? geste : null;
    // The labels already drawn, so that zones meeting at a corner do not write over each other.
    const etiquettes = [];
    for (const z of zonesDe(camera)) {
      const r = enCours && enCours.zone === z.id ? enCours.rect : z.rect;
      trace(ctx, repere, r, COULEURS[z.phase] || COULEURS.repos, (z.nom || "Zone") + (z.occupants ? " · " + z.occupants : ""), ratio, z.id === choisie, etiquettes);
    }
    if (enCours && enCours.mode === "nouveau" && enCours.rect) trace(ctx, repere, enCours.rect, "rgba(255,255,255,0.95)", "Nouvelle zone", ratio, true, etiquettes);
  }

  function trace(ctx, repere, [x, y, l, h], couleur, texte, ratio, choisi, etiquettes) {
    const [x0, y0] = repere.versEcran(x, y);
    const [x1, y1] = repere.versEcran(x + l, y + h);
    ctx.strokeStyle = couleur;
    ctx.lineWidth = (choisi ? 3 : 2) * ratio;
    ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
    ctx.font = 12 * ratio + "px sans-serif";
    // The label on a dark ground, moved down a line while it would cover another one.
    const ligne = 15 * ratio;
    const large = Math.min(ctx.measureText(texte).width + 6 * ratio, Math.max(x1 - x0, 30 * ratio));
    let haut = y0 + 1 * ratio;
    const couvre = (e) => x0 < e.x + e.l && e.x < x0 + large && haut < e.y + e.h && e.y < haut + ligne;
    for (let i = 0; i < 8 && etiquettes.some(couvre); i++) haut += ligne;
    etiquettes.push({ x: x0, y: haut, l: large, h: ligne });
    ctx.save();
    ctx.fillStyle = "rgba(0, 0, 0, 0.6)";
    ctx.fillRect(x0 + 1 * ratio, haut, large, ligne);
    ctx.beginPath();
    ctx.rect(x0 + 1 * ratio, haut, large, ligne);
    ctx.clip();
    ctx.fillStyle = couleur;
    ctx.fillText(texte, x0 + 3 * ratio, haut + 12 * ratio);
    ctx.restore();
    ctx.fillStyle = couleur;
    if (dessin) {
      const [px, py] = repere.versEcran(x + l - POIGNEE / 2, y + h - POIGNEE / 2);
      const s = 8 * ratio;
      ctx.fillRect(px - s / 2, py - s / 2, s, s);
    }
  }

  function dedans(r, p) {
    return p.x >= r[0] && p.x <= r[0] + r[2] && p.y >= r[1] && p.y <= r[1] + r[3];
  }

  function pointeur(image, camera, ev, point) {
    if (camera === null || camera === undefined) return false;
    if (!geste) {
      if (!dessin) return false;
      if (ev.type === "click" || ev.type === "dblclick") return true;
      if (ev.type !== "pointerdown" || !point || ev.button !== 0) return false;
      let mode = "nouveau";
      let zone = null;
      let rect = null;
      for (const z of zonesDe(camera).reverse()) {
        const [x, y, l, h] = z.rect;
        if (Math.abs(point.x - (x + l)) < POIGNEE && Math.abs(point.y - (y + h)) < POIGNEE) {
          mode = "taille";
        } else if (dedans(z.rect, point)) {
          mode = "deplacer";
        } else continue;
        zone = z.id;
        rect = z.rect.slice();
        break;
      }
      geste = { image, camera, mode, zone, depart: point, origine: rect, rect };
      if (zone !== null) choisir(zone);
      try {
        image.toile.setPointerCapture(ev.pointerId);
      } catch {
        // a synthetic event has no pointer to capture
      }
      ev.preventDefault();
      return true;
    }
    if (geste.image !== image) return false;
    if (ev.type === "pointermove" || ev.type === "pointerup") {
      const p = point || bornerPoint(image, ev);
      mettreAJour(p);
      image.redessiner();
      if (ev.type === "pointerup") finir();
      return true;
    }
    if (ev.type === "pointercancel") {
      geste = null;
      image.redessiner();
      return true;
    }
    return true;
  }

  // A pointer outside the picture still moves the rectangle, held to its edge.
  function bornerPoint(image, ev) {
    const r = image.toile.getBoundingClientRect();
    const c = image.cadre();
    return { x: borne((ev.clientX - r.left - c.x) / c.l), y: borne((ev.clientY - r.top - c.y) / c.h) };
  }

  function mettreAJour(p) {
    const g = geste;
    const d = g.depart;
    if (g.mode === "nouveau") {
      g.rect = [Math.min(d.x, p.x), Math.min(d.y, p.y), Math.abs(p.x - d.x), Math.abs(p.y - d.y)];
    } else if (g.mode === "deplacer") {
      const [x, y, l, h] = g.origine;
      g.rect = [borne(Math.min(1 - l, x + p.x - d.x)), borne(Math.min(1 - h, y + p.y - d.y)), l, h];
    } else {
      const [x, y] = g.origine;
      g.rect = [x, y, Math.max(TAILLE_MIN, borne(p.x) - x), Math.max(TAILLE_MIN, borne(p.y) - y)];
    }
  }

  function finir() {
    const g = geste;
    geste = null;
    if (!g.rect) return;
    const rect = g.rect.map(arrondi);
    if (g.mode === "nouveau") {
      if (rect[2] < TAILLE_MIN || rect[3] < TAILLE_MIN) return;
      const n = zonesDe(g.camera).length + 1;
      contexte.envoyer("zone_add", { camera_id: g.camera, rect, name: "Zone " + n, kind: "anonyme" });
    } else if (g.origine && rect.some((x, i) => Math.abs(x - g.origine[i]) > 0.001)) {
      contexte.envoyer("zone_redraw", { zone_id: g.zone, rect });
    }
  }

  function brancherTout() {
    for (const [id, image] of contexte.tuiles ? contexte.tuiles() : []) brancher(image, () => id);
    const m = contexte.moniteurs || {};
    brancher(m.apercu, () => {
      const r = contexte.record();
      const s = (r && r.studio) || {};
      return typeof s.preview === "number" ? s.preview : null;
    });
  }
  if (contexte.surTuiles) contexte.surTuiles(() => brancherTout());
  brancherTout();

  function redessinerTout() {
    for (const image of branchees.keys()) image.redessiner();
  }

  // ---- the list
  function choisir(id) {
    choisie = id;
    remplirFormulaire(true);
    for (const li of liste.children) li.classList.toggle("ap-zone--choisie", Number(li.dataset.zone) === id);
    redessinerTout();
  }

  function remplirFormulaire(force) {
    const v = vue();
    const z = ((v && v.zones) || []).find((x) => x.id === choisie);
    formulaire.hidden = !z;
    if (!z) return;
    // A field being typed in keeps its text; every other shows the engine's value, also after a
    // refusal or a value the engine brought back within its bounds.
    const poser = (champ, valeur) => {
      if ((force || document.activeElement !== champ) && champ.value !== valeur) champ.value = valeur;
    };
    const texte = (e, t) => {
      if (e.textContent !== t) e.textContent = t;
    };
    const pourcent = (x) => (typeof x === "number" ? String(Math.round(x * 1000) / 10) : "");
    poser(fNom, z.nom || "");
    fActive.checked = !!z.enabled;
    poser(fGenre, z.kind || "anonyme");
    poser(fIdentite, z.identite || "");
    fIdentite.disabled = z.kind !== "reconnaissance";
    poser(fDivert, z.divert_choix || "tous");
    poser(fMax, String(z.max_personnes ?? 1));
    poser(fAction, z.action_zone || "suivi");
    fVerrouPt.checked = !!z.verrou_pt;
    fVerrouZoom.checked = !!z.verrou_zoom;
    // The locks hold only a memorised shot.
    fVerrouPt.disabled = fVerrouZoom.disabled = z.action_zone !== "plan";
    fTaille.checked = !!z.taille_filtre;
    poser(fReference, pourcent(z.taille_reference));
    poser(fTolerance, String(z.taille_tolerance ?? ""));
    poser(fMoins, String(z.taille_marge_moins ?? ""));
    poser(fPlus, String(z.taille_marge_plus ?? ""));
    const b = z.taille_bornes;
    texte(fBornes, Array.isArray(b)
      ? "Têtes acceptées : de " + pourcent(b[0]).replace(".", ",") + " % à " + pourcent(b[1]).replace(".", ",") + " % de la hauteur"
      : "Têtes acceptées : —");
    texte(fInfo, (z.camera_nom || "") + " · " + (z.plan_memorise ? "plan mémorisé" + (z.plan_num ? " n° " + z.plan_num : "") : "pas de plan mémorisé")
      + " · référence de taille " + (z.taille_reference_prete ? "prise" : "à prendre") + (z.probleme ? " · " + probleme(z.probleme) : ""));
  }

  liste.addEventListener("dragover", (ev) => glisse !== null && ev.preventDefault());
  liste.addEventListener("drop", (ev) => {
    ev.preventDefault();
    const cible = ev.target.closest && ev.target.closest("li[data-zone]");
    if (glisse === null || !cible) return;
    const v = vue();
    const ids = ((v && v.zones) || []).map((z) => z.id).filter((id) => id !== glisse);
    const place = ids.indexOf(Number(cible.dataset.zone));
    ids.splice(place < 0 ? ids.length : place, 0, glisse);
    glisse = null;
    contexte.envoyer("zones_reorder", { ids });
  });

  function ligne(z) {
    const li = el("li", { class: "ap-zone", "data-zone": String(z.id), draggable: "true", tabindex: "0" });
    li.addEventListener("dragstart", () => (glisse = z.id));
    li.addEventListener("click", () => choisir(z.id));
    li.addEventListener("keydown", (ev) => {
      if (ev.key === "ArrowUp" || ev.key === "ArrowDown") {
        ev.preventDefault();
        const v = vue();
        const ids = ((v && v.zones) || []).map((x) => x.id);
        const i = ids.indexOf(z.id);
        const j = i + (ev.key === "ArrowUp" ? -1 : 1);
        if (i < 0 || j < 0 || j >= ids.length) return;
        [ids[i], ids[j]] = [ids[j], ids[i]];
        contexte.envoyer("zones_reorder", { ids });
      }
    });
    const phase = el("span", { class: "ap-zone__phase ap-phase--" + z.phase, text: PHASES[z.phase] || z.phase });
    li.append(
      el("span", { class: "ap-zone__nom", text: (z.plan_num ? z.plan_num + ". " : "") + (z.nom || "Zone") }),
      el("span", { class: "ap-discret", text: " " + (z.camera_nom || "") + " " }),
      phase,
      el("span", { class: "ap-discret", text: z.occupants ? " " + z.occupants + " pers." : "" }),
      barre(z.restant_s, z.duree_s),
    );
    if (z.probleme) li.append(el("span", { class: "ap-probleme", text: " " + probleme(z.probleme) }));
    if (z.id === choisie) li.classList.add("ap-zone--choisie");
    return li;
  }

  return {
    rendre(v, change) {
      const zs = v.zones || [];
      if (change("zones", zs)) {
        liste.replaceChildren(...zs.map(ligne));
        if (!zs.length) liste.append(el("li", { class: "ap-discret", text: "Aucune zone : activez le dessin et tracez-en une sur une caméra" }));
        if (choisie !== null && !zs.some((z) => z.id === choisie)) choisie = null;
        redessinerTout();
      }
      remplirFormulaire(false);
    },
  };
}
