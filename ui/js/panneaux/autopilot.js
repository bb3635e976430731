// The Auto pilot panel: arming, the shot on air and why, the zones (drawn on the camera tiles
// and the monitors through their layers), the numbered shots, the movements, the projects and
// the director's settings. Everything shown is read back from the record's "autopilot" view.

import { monterZones } from "./autopilot/zones.js";
import { ligneDuVolet } from "./outils.js";

const PHASES = {
  repos: "au repos",
  occupee: "occupée",
  confirmee: "confirmée",
  attente: "en attente",
  servie: "servie",
  retenue: "retenue",
};

const REGLAGES_NOMBRES = [
  ["plan_minimum_s", "Plan minimum (s)", 0, 600],
  ["plan_maximum_s", "Plan maximum (s)", 0, 3600],
  ["entree_s", "Entrée (s)", 0, 60],
  ["sortie_s", "Sortie (s)", 0, 60],
  ["avance_divert_s", "Avance du divertissement (s)", 0, 60],
];
const REGLAGES_CASES = [
  ["verrou_antenne", "Verrou d'antenne"],
  ["couverture", "Couverture"],
  ["sentinelle", "Sentinelle"],
  ["suiveur", "Suiveur"],
];
const CHOIX = [
  ["aleatoire", "Aléatoire"],
  ["circulaire", "Chacun son tour"],
];

function el(tag, attrs = {}, ...enfants) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  e.append(...enfants);
  return e;
}

function bouton(texte, fn, attrs = {}) {
  const b = el("button", { type: "button", ...attrs, text: texte });
  b.addEventListener("click", fn);
  return b;
}

// A countdown as a bar: grey and empty when the view gives no time.
function barre(restant, duree) {
  const b = el("progress", { class: "ap-barre", max: "1" });
  if (typeof restant === "number" && typeof duree === "number" && duree > 0) {
    b.value = Math.max(0, Math.min(1, restant / duree));
    b.title = restant.toFixed(1).replace(".", ",") + " s";
  } else {
    b.value = 0;
    b.classList.add("ap-barre--vide");
  }
  return b;
}

function cle(v) {
  return JSON.stringify(v);
}

export function monter(racine, contexte) {
  const vue = () => {
    const r = contexte.record();
    return (r && r.autopilot) || null;
  };

  // ---- arming
  const etat = el("section", { class: "ap-bloc ap-etat", "aria-label": "État de l'Auto pilot" });
  const caseArme = el("input", { type: "checkbox", id: "ap-arme" });
  caseArme.addEventListener("change", () => {
    // A click turns the engine's state over; the box shows that state, not the click.
    const v = vue();
    const actif = !!(v && v.actif);
    contexte.envoyer("autopilot_toggle", { value: !actif });
    caseArme.checked = actif;
  });
  const libelleEtat = el("span", { id: "ap-etat", class: "ap-etat__texte", role: "status" });
  const reprendre = bouton("Reprendre", () => contexte.envoyer("autopilot_resume"), { id: "ap-reprendre" });
  const antenne = el("p", { id: "ap-antenne", class: "ap-antenne" });
  const raison = el("p", { id: "ap-raison", class: "ap-raison" });
  const barrePlan = el("div", { id: "ap-plan-barre" });
  // The director's "À suivre" board: what is ripening, what is served, what is awaited.
  const aSuivre = el("ol", { id: "ap-a-suivre", class: "ap-a-suivre", "aria-label": "À suivre" });
  // The engine's latest lines of the Auto pilot beside the controls: each gesture's answer or
  // refusal is seen here.
  const nouvelles = el("ul", { id: "ap-journal", class: "ap-journal", "aria-live": "polite", "aria-label": "Dernières lignes du journal" });
  contexte.journal.surNouvelles((arrivees, toutes) => {
    if (!arrivees.some((e) => ligneDuVolet(e, "autopilot"))) return;
    const dernieres = toutes.filter((e) => ligneDuVolet(e, "autopilot")).slice(-4);
    nouvelles.replaceChildren(...dernieres.map((e) => el("li", { class: "ap-journal__ligne ap-journal--" + (e.level || "info"), text: e.msg })));
  });
  etat.append(
    el("h3", { text: "Auto pilot" }),
    el("label", { class: "ap-interrupteur" }, caseArme, " Armé"),
    libelleEtat,
    reprendre,
    antenne,
    raison,
    barrePlan,
    el("h4", { text: "À suivre" }),
    aSuivre,
    nouvelles,
  );

  // ---- projects
  const projets = el("section", { class: "ap-bloc ap-projets", "aria-label": "Projets" });
  const projetCourant = el("p", { id: "ap-projet" });
  const listeProjets = el("select", { id: "ap-projets", "aria-label": "Projets enregistrés" });
  const nomProjet = el("input", { type: "text", id: "ap-projet-nom", maxlength: "60", placeholder: "Nom du projet" });
  const choisi = () => listeProjets.value;
  const nomSaisi = () => nomProjet.value.trim();
  projets.append(
    el("h3", { text: "Projet" }),
    projetCourant,
    el("label", { for: "ap-projets", text: "Projets " }),
    listeProjets,
    bouton("Ouvrir", () => choisi() && contexte.envoyer("project_load", { nom: choisi() }), { id: "ap-projet-ouvrir" }),
    bouton("Supprimer", () => {
      if (choisi() && window.confirm("Supprimer le projet « " + choisi() + " » ?")) contexte.envoyer("project_delete", { nom: choisi() });
    }, { id: "ap-projet-supprimer" }),
    bouton("Actualiser", () => contexte.envoyer("project_list"), { id: "ap-projet-actualiser" }),
    el("br"),
    el("label", { for: "ap-projet-nom", text: "Nom " }),
    nomProjet,
    bouton("Nouveau", () => nomSaisi() && contexte.envoyer("project_new", { nom: nomSaisi() }), { id: "ap-projet-nouveau" }),
    bouton("Enregistrer sous", () => nomSaisi() && contexte.envoyer("project_save", { nom: nomSaisi() }), { id: "ap-projet-enregistrer" }),
  );

  // ---- numbered shots
  const plans = el("section", { class: "ap-bloc ap-plans", "aria-label": "Plans numérotés" });
  const boutonsPlans = el("div", { id: "ap-plans", class: "ap-plans__liste" });
  const nomPlan = el("input", { type: "text", id: "ap-plan-nom", maxlength: "40", placeholder: "Nom du plan" });
  plans.append(
    el("h3", { text: "Plans (Maj+1…9)" }),
    boutonsPlans,
    el("label", { for: "ap-plan-nom", text: "Nouveau plan " }),
    nomPlan,
    bouton("Ajouter un plan", () => {
      const id = contexte.cameraSelectionnee();
      if (id === null) {
        contexte.noter("Aucune caméra réglée : choisissez la caméra du plan");
        return;
      }
      contexte.envoyer("plan_ajouter", { camera_id: id, nom: nomPlan.value.trim() });
    }, { id: "ap-plan-ajouter" }),
  );
  // The shot cards' layout, per device: a grid or free places (the places are kept as they are).
  const dispositions = {};
  for (const [appareil, titre] of [["pc", "Disposition des cartes (ordinateur)"], ["telephone", "Disposition des cartes (téléphone)"]]) {
    const s = el("select", { id: "ap-disposition-" + appareil });
    s.append(el("option", { value: "grille", text: "Grille" }), el("option", { value: "libre", text: "Libre" }));
    s.addEventListener("change", () => {
      const v = vue();
      const d = (v && v.regie_disposition && v.regie_disposition[appareil]) || {};
      contexte.envoyer("regie_disposition", { appareil, mode: s.value, ordre: d.ordre || [], positions: d.positions || {} });
    });
    dispositions[appareil] = s;
    plans.append(el("label", { class: "ap-champ" }, titre + " ", s));
  }
  for (let n = 1; n <= 9; n++) {
    contexte.raccourci("Shift+" + n, () => contexte.envoyer("plan_aller", { numero: n }));
  }

  // ---- settings
  const reglages = el("section", { class: "ap-bloc ap-reglages", "aria-label": "Réglages du réalisateur" });
  reglages.append(el("h3", { text: "Réglages" }));
  const champsReglages = {};
  for (const [nom, titre, min, max] of REGLAGES_NOMBRES) {
    const i = el("input", { type: "number", id: "ap-r-" + nom, min: String(min), max: String(max), step: "0.5" });
    i.addEventListener("change", () => {
      const x = Number(i.value);
      if (Number.isFinite(x)) contexte.envoyer("autopilot_settings", { [nom]: Math.max(min, Math.min(max, x)) });
    });
    champsReglages[nom] = i;
    reglages.append(el("label", { class: "ap-champ" }, titre + " ", i));
  }
  for (const [nom, titre] of REGLAGES_CASES) {
    const i = el("input", { type: "checkbox", id: "ap-r-" + nom });
    i.addEventListener("change", () => contexte.envoyer("autopilot_settings", { [nom]: i.checked }));
    champsReglages[nom] = i;
    reglages.append(el("label", { class: "ap-champ" }, i, " " + titre));
  }
  const choix = el("select", { id: "ap-r-choix_divertissement" });
  for (const [v, t] of CHOIX) choix.append(el("option", { value: v, text: t }));
  choix.addEventListener("change", () => contexte.envoyer("autopilot_settings", { choix_divertissement: choix.value }));
  champsReglages.choix_divertissement = choix;
  reglages.append(el("label", { class: "ap-champ" }, "Choix du divertissement ", choix));
  const caseOverlay = el("input", { type: "checkbox", id: "ap-overlay-zones" });
  caseOverlay.addEventListener("change", () => contexte.envoyer("overlay_zones", { value: caseOverlay.checked }));
  const incrustations = el("p", { id: "ap-incrustations", class: "ap-discret" });
  reglages.append(
    el("label", { class: "ap-champ" }, caseOverlay, " Zones incrustées à l'antenne"),
    incrustations,
    bouton("Oublier l'historique des divertissements", () => contexte.envoyer("divert_historique_reset"), { id: "ap-historique" }),
  );

  // ---- zones and movements
  const zonesBloc = el("section", { class: "ap-bloc ap-zones", "aria-label": "Zones" });
  const mouvements = el("section", { class: "ap-bloc ap-mouvements", "aria-label": "Mouvements" });
  const zones = monterZones(zonesBloc, contexte, { vue, el, bouton, barre, PHASES });

  racine.classList.add("ap");
  racine.append(etat, zonesBloc, plans, mouvements, projets, reglages);

  // ---- movements (one list per camera of the project)
  const listeMouvements = el("div", { id: "ap-mouvements" });
  mouvements.append(el("h3", { text: "Mouvements et caméras" }), listeMouvements);

  // The link gives these commands a fresh request id, so a repeated click acts once; the
  // engine's answer to the last one is shown under the list.
  let derniereRequete = null;
  const resultatMouvement = el("p", { id: "ap-mouvement-resultat", class: "ap-refus", role: "status" });
  mouvements.append(resultatMouvement);
  const envoyerMouvement = (action, membres) => {
    const id = contexte.envoyer(action, membres);
    if (typeof id === "string") {
      derniereRequete = id;
      resultatMouvement.textContent = "";
    }
  };
  function rendreResultat(v) {
    const r = derniereRequete && v.divert_commandes ? v.divert_commandes[derniereRequete] : null;
    if (!r) return;
    resultatMouvement.classList.toggle("ap-refus", !r.ok);
    resultatMouvement.textContent = r.message || (r.ok ? "Mouvement lancé" : "Mouvement refusé");
  }

  function rendreMouvements(v) {
    listeMouvements.replaceChildren();
    // The project's cameras in their order, then the studio's others (a plan is made at their first use).
    const ids = Object.keys(v.plans || {}).sort((a, b) => (v.plans[a].rang || 0) - (v.plans[b].rang || 0));
    const autres = contexte.cameras().filter((c) => !ids.includes(String(c.id)));
    const refus = v.divert_direct_refus || {};
    const tous = [...ids.map((id) => [id, v.plans[id]]), ...autres.map((c) => [String(c.id), { nom: c.name, veille: false, divertissements: [], divert_brouillon: [], libre: true }])];
    tous.forEach(([id, p], rang) => {
      const cam = Number(id);
      const bloc = el("div", { class: "ap-camera", "data-camera": id });
      const monter = bouton("↑", () => {
        if (rang === 0 || p.libre || rang >= ids.length) return;
        const cles = ids.map((i) => v.plans[i].camera_key);
        [cles[rang - 1], cles[rang]] = [cles[rang], cles[rang - 1]];
        contexte.envoyer("cameras_reorder", { cles });
      }, { "aria-label": "Monter la caméra " + p.nom, title: "Monter" });
      const brouillon = p.divert_brouillon || [];
      bloc.append(
        el("h4", {}, p.nom + " ", monter),
        el("p", { class: "ap-discret ap-veille", text: p.veille ? "Pose de veille mémorisée" : "Pas de pose de veille" }),
        bouton("Mémoriser la pose de veille", () => contexte.envoyer("veille_capture", { camera_id: cam }), { class: "ap-veille-capturer" }),
        bouton("Aller en veille", () => contexte.envoyer("veille_goto", { camera_id: cam }), { class: "ap-veille-aller", ...(p.veille ? {} : { disabled: "" }) }),
        el("br"),
        bouton("Prendre la pose de départ", () => contexte.envoyer("divert_point", { camera_id: cam, point: "depart" }), { class: "ap-depart" }),
        bouton("Créer le mouvement", () => contexte.envoyer("divert_create", { camera_id: cam }), { class: "ap-creer", ...(brouillon.includes("depart") ? {} : { disabled: "" }) }),
        bouton("Annuler", () => contexte.envoyer("divert_cancel", { camera_id: cam }), { class: "ap-annuler" }),
        el("span", { class: "ap-discret", text: brouillon.includes("depart") ? " Pose de départ prise" : "" }),
      );
      const ul = el("ul", { class: "ap-mouvements__liste" });
      const divs = p.divertissements || [];
      divs.forEach((d, i) => {
        const li = el("li", { class: "ap-mouvement", "data-divert": String(d.id) });
        if (d.apercu) li.append(el("img", { class: "ap-vignette", alt: "", loading: "lazy", src: "/api/movement-preview/" + encodeURIComponent(d.apercu) + ".jpg" }));
        const vitesse = (nom, titre) => {
          const i2 = el("input", { type: "number", min: "-1", max: "1", step: "0.05", value: String(d[nom] ?? ""), "aria-label": titre + " de " + d.nom, class: "ap-" + nom });
          i2.addEventListener("change", () => {
            const x = Number(i2.value);
            if (Number.isFinite(x)) contexte.envoyer("divert_update", { divert_id: d.id, [nom]: Math.max(-1, Math.min(1, x)) });
          });
          return el("label", {}, titre + " ", i2);
        };
        const duree = el("input", { type: "number", min: "0.5", max: "120", step: "0.5", value: String(d.duree_s ?? ""), "aria-label": "Durée de " + d.nom, class: "ap-duree" });
        duree.addEventListener("change", () => {
          const x = Number(duree.value);
          if (Number.isFinite(x)) contexte.envoyer("divert_update", { divert_id: d.id, duree_s: Math.max(0.5, Math.min(120, x)) });
        });
        const raisonRefus = refus[String(d.id)];
        li.append(
          el("span", { class: "ap-mouvement__nom", text: (d.favori ? "★ " : "") + d.nom }),
          vitesse("v_pan", "Pan"), vitesse("v_tilt", "Tilt"), vitesse("v_zoom", "Zoom"),
          el("label", {}, "Durée (s) ", duree),
          bouton("Essayer", () => envoyerMouvement("divert_play", { divert_id: d.id }), { class: "ap-essayer" }),
          bouton("En direct", () => envoyerMouvement("divert_direct", { divert_id: d.id }), { class: "ap-direct", ...(raisonRefus ? { title: raisonRefus } : {}) }),
          bouton("Stop", () => envoyerMouvement("divert_stop", { divert_id: d.id }), { class: "ap-stop" }),
          bouton(d.favori ? "Retirer des favoris" : "Favori", () => contexte.envoyer("divert_favori", { divert_id: d.id, value: !d.favori }), { class: "ap-favori" }),
          bouton("↑", () => {
            if (i === 0) return;
            const ordre = (v.divert_ordre || []).slice();
            const a = ordre.indexOf(d.id);
            const b = ordre.indexOf(divs[i - 1].id);
            if (a < 0 || b < 0) return;
            [ordre[a], ordre[b]] = [ordre[b], ordre[a]];
            contexte.envoyer("divert_reorder", { ids: ordre });
          }, { "aria-label": "Monter " + d.nom }),
          bouton("Supprimer", () => window.confirm("Supprimer le mouvement « " + d.nom + " » ?") && contexte.envoyer("divert_remove", { divert_id: d.id }), { class: "ap-supprimer" }),
        );
        if (raisonRefus) li.append(el("p", { class: "ap-refus", role: "note", text: raisonRefus }));
        ul.append(li);
      });
      bloc.append(ul);
      listeMouvements.append(bloc);
    });
    const r = v.essai_detail;
    if (r && typeof r === "object" && Object.keys(r).length) listeMouvements.append(el("p", { class: "ap-discret", text: "Essai en cours" }));
  }

  // ---- rendering, each piece only when its data changed
  const vu = {};
  function change(nom, valeur) {
    const k = cle(valeur);
    if (vu[nom] === k) return false;
    vu[nom] = k;
    return true;
  }

  function rendre() {
    const v = vue();
    if (!v) return;
    caseArme.checked = !!v.actif;
    const texteEtat = !v.actif ? "Désarmé" : v.suspendu ? "En pause" : "Armé";
    libelleEtat.textContent = texteEtat;
    libelleEtat.dataset.etat = !v.actif ? "off" : v.suspendu ? "pause" : "arme";
    reprendre.disabled = !(v.actif && v.suspendu);
    // Disarmed, the director's last shot is no longer its own: whatever took the air since, it
    // has none on air.
    const pc = v.actif ? v.plan_courant || {} : {};
    const surAntenne = pc.zone_id !== null && pc.zone_id !== undefined;
    const ligneZone = surAntenne && Array.isArray(v.a_suivre) ? v.a_suivre.find((l) => l.zone_id === pc.zone_id) : null;
    if (change("plan", [v.actif, pc.zone, pc.camera, pc.raison, pc.blocage, pc.divertissement, pc.restant_s, pc.maximum_s, ligneZone && ligneZone.phase])) {
      antenne.textContent = surAntenne
        ? "À l'antenne : « " + pc.zone + " » sur " + (pc.camera || "?") + (pc.divertissement ? " (divertissement « " + pc.divertissement + " »)" : "")
        : "À l'antenne : aucun plan de l'Auto pilot";
      const pourquoi = !v.actif ? "Auto pilot désarmé"
        : surAntenne && !pc.raison ? "Plan choisi par l'Auto pilot" + (ligneZone && PHASES[ligneZone.phase] ? " : zone " + PHASES[ligneZone.phase] : "")
        : pc.raison;
      raison.textContent = [pourquoi, pc.blocage].filter((x) => x).join(" — ") || (v.raison ? String(v.raison) : "");
      barrePlan.replaceChildren(el("span", { text: "Temps du plan " }), barre(surAntenne ? pc.restant_s : null, pc.maximum_s));
    }
    // Disarmed or paused, the director makes no pass: the rows are those of its last one.
    aSuivre.classList.toggle("ap-a-suivre--fige", !v.actif || !!v.suspendu);
    const lignes = Array.isArray(v.a_suivre) ? v.a_suivre : [];
    if (change("a_suivre", lignes)) {
      aSuivre.replaceChildren(...lignes.map((l) => el("li", {
        class: "ap-a-suivre__ligne" + (l.servie ? " ap-a-suivre--servie" : ""),
        "data-zone": String(l.zone_id),
        "data-phase": String(l.phase || ""),
      },
      el("span", { class: "ap-a-suivre__zone", text: l.zone || "" }),
      el("span", { class: "ap-discret", text: " " + (l.camera || "") + " " }),
      el("span", { class: "ap-zone__phase ap-phase--" + l.phase, text: PHASES[l.phase] || String(l.phase || "") }),
      el("span", { class: "ap-a-suivre__moment", text: " " + (l.moment || "") }),
      )));
      if (!lignes.length) aSuivre.append(el("li", { class: "ap-discret", text: "Rien à suivre pour l'instant" }));
    }
    if (change("projets", [v.projet, v.projets])) {
      projetCourant.textContent = "Projet ouvert : " + (v.projet ? "« " + v.projet + " »" : "sans nom");
      const garde = listeProjets.value;
      listeProjets.replaceChildren(...(v.projets || []).map((n) => el("option", { value: n, text: n })));
      if ((v.projets || []).includes(garde)) listeProjets.value = garde;
      else if ((v.projets || []).includes(v.projet)) listeProjets.value = v.projet;
    }
    const numerotes = (v.zones || []).filter((z) => typeof z.plan_num === "number").sort((a, b) => a.plan_num - b.plan_num);
    if (change("plans", [numerotes.map((z) => [z.id, z.plan_num, z.nom, z.camera_nom]), v.plan_en_route])) {
      boutonsPlans.replaceChildren(...numerotes.map((z) => {
        const b = bouton(z.plan_num + " — " + (z.nom || "Plan"), () => contexte.envoyer("plan_aller", { numero: z.plan_num }), {
          class: "ap-plan" + (v.plan_en_route === z.id ? " ap-plan--en-route" : ""),
          "data-numero": String(z.plan_num),
          title: (z.camera_nom || "") + " (Maj+" + z.plan_num + ")",
        });
        return b;
      }));
      if (!numerotes.length) boutonsPlans.append(el("p", { class: "ap-discret", text: "Aucun plan mémorisé" }));
    }
    const rg = v.reglages || {};
    for (const [nom, champ] of Object.entries(champsReglages)) {
      if (champ.type === "checkbox") champ.checked = !!rg[nom];
      else if (document.activeElement === champ) continue;
      else if (rg[nom] !== undefined) champ.value = String(rg[nom]);
    }
    caseOverlay.checked = !!v.overlay_zones;
    for (const [appareil, s] of Object.entries(dispositions)) {
      const d = v.regie_disposition && v.regie_disposition[appareil];
      if (d && document.activeElement !== s) s.value = d.mode === "libre" ? "libre" : "grille";
    }
    incrustations.textContent = "Suivi incrusté : " + (v.overlay_suivi ? "oui" : "non") + " · zone morte incrustée : " + (v.overlay_zone_morte ? "oui" : "non");
    // A field being typed in is not rebuilt under the operator's hands (its typed value would go
    // before its change is sent); the list follows at the first record once the field is left.
    const saisie = document.activeElement;
    const enSaisie = saisie && saisie.tagName === "INPUT" && listeMouvements.contains(saisie);
    if (!enSaisie && change("mouvements", [v.plans, v.divert_direct_refus, v.divert_ordre, contexte.cameras().map((c) => [c.id, c.name])])) rendreMouvements(v);
    rendreResultat(v);
    zones.rendre(v, change);
  }

  contexte.surRecord(rendre);
  return {};
}
