// The column of tabbed panels: one tab shown at a time, remembered across reloads. Each tab
// tells its panel whether it is shown, so that a panel polls its routes only while it is.

const CLE = "vistrel.onglet";

export class Onglets {
  constructor(nav, pages) {
    this.nav = nav;
    this.pages = pages;
    this.onglets = new Map(); // nom → { bouton, page, abonnes }
    this.actif = null;
  }

  ajouter(nom, titre) {
    const bouton = document.createElement("button");
    bouton.type = "button";
    bouton.id = "onglet-" + nom;
    bouton.setAttribute("role", "tab");
    bouton.setAttribute("aria-controls", "panneau-" + nom);
    bouton.textContent = titre;
    const page = document.createElement("section");
    page.id = "panneau-" + nom;
    page.className = "panneau";
    page.setAttribute("role", "tabpanel");
    page.setAttribute("aria-labelledby", bouton.id);
    page.hidden = true;
    bouton.addEventListener("click", () => this.montrer(nom));
    this.nav.append(bouton);
    this.pages.append(page);
    const onglet = { nom, bouton, page, abonnes: new Set() };
    this.onglets.set(nom, onglet);
    return onglet;
  }

  // What a panel's `contexte.onglet` holds.
  vuePour(nom) {
    const o = this.onglets.get(nom);
    return {
      nom,
      visible: () => this.actif === nom && !document.hidden,
      // fn(visible) at each change, the page's own visibility included
      surVisibilite: (fn) => {
        o.abonnes.add(fn);
        return () => o.abonnes.delete(fn);
      },
      montrer: () => this.montrer(nom),
    };
  }

  premier() {
    let nom = null;
    try {
      nom = localStorage.getItem(CLE);
    } catch (e) {
      nom = null;
    }
    this.montrer(this.onglets.has(nom) ? nom : this.onglets.keys().next().value);
    document.addEventListener("visibilitychange", () => {
      const o = this.onglets.get(this.actif);
      if (o) this.prevenir(o, !document.hidden);
    });
  }

  montrer(nom) {
    if (nom === this.actif || !this.onglets.has(nom)) return;
    const avant = this.onglets.get(this.actif);
    this.actif = nom;
    if (avant) {
      avant.page.hidden = true;
      avant.bouton.setAttribute("aria-selected", "false");
      this.prevenir(avant, false);
    }
    const o = this.onglets.get(nom);
    o.page.hidden = false;
    o.bouton.setAttribute("aria-selected", "true");
    try {
      localStorage.setItem(CLE, nom);
    } catch (e) {
      // private mode: not remembered
    }
    this.prevenir(o, !document.hidden);
  }

  prevenir(o, visible) {
    for (const fn of o.abonnes) {
      try {
        fn(visible);
      } catch (e) {
        console.error(e);
      }
    }
  }
}
