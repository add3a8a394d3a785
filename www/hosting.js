// The hosting configurations: "loadHostingConfig" answers the whole array as JSON text,
// "saveHostingConfig" takes it back whole (element 0's "selected" names the active one). The
// prevented items are added through the catalogue: "checkItemValid" finds what a person typed
// ("checkItemValid_cb"), "getItemData" gives the chosen variant's name ("updatePreventList").
//
// The Advanced section's "Prevented items" lists the items of the configuration in force from the
// same answer: nothing else fills it, since the catalogue look-ups run only when a person adds an
// item.
//
// Element 0's "selected" is the person's choice (the radio button). Which configuration is in force
// comes with every status ("hosting"): the chosen one, or the first while the chosen one hosts over
// the Internet and nobody is signed in. The Hosting page and the status view say which one it is,
// and why when it is not the chosen one.
"use strict";

let hostingConfigs = null;   // the array as last loaded, or null before an answer
let hostingEdit = null;      // {index, config} while the editor is open; index -1 for a new one
let hostingStatus = null;
let inForce = null;          // the status's "hosting": the configuration in force, or null before one
let itemLookup = null;       // {id, candidate, metas} of the last "checkItemValid_cb"

function activeIndex(configs) {
  if (!configs.length) return -1;
  const selected = configs[0] && typeof configs[0] === "object" ? Number(configs[0].selected) : 0;
  return Number.isInteger(selected) && selected >= 0 && selected < configs.length ? selected : 0;
}

function isOn(value) {
  return value === true || (typeof value === "number" && value !== 0);
}

function pathsText(c) {
  const paths = [];
  if (isOn(c.localWiFi_on)) paths.push("network");
  if (isOn(c.localBT_on)) paths.push("peer-to-peer");
  if (isOn(c.internet_on)) paths.push("Internet");
  return paths.length ? paths.join(", ") : "nobody (every path off)";
}

// "players may not break blocks; players may not place blocks", or "" when they may do both.
function rulesText(c) {
  const rules = [];
  if (isOn(c.adventureMode_break_on)) rules.push("players may not break blocks");
  if (isOn(c.adventureMode_place_on)) rules.push("players may not place blocks");
  return rules.join("; ");
}

function configName(name, index) {
  return typeof name === "string" && name ? name : `(no name ${index + 1})`;
}

// The index of the configuration in force: as the native side says, else the chosen one.
function inForceIndex(configs) {
  return inForce && Number.isInteger(inForce.active) ? inForce.active : activeIndex(configs);
}

// The line above the list and the status view's fact: which configuration is in force, what it
// lets players do, and why it is not the chosen one when it is not.
function showInForce() {
  const line = el("hosting-in-force");
  const fact = el("hosting-config");
  if (!inForce) return;
  if (!Number.isInteger(inForce.active)) {
    line.textContent = "No configuration is in force: players are turned away on every path. Create one, or save the list again.";
    fact.textContent = "none: players are turned away";
    return;
  }
  const name = configName(inForce.name, inForce.active);
  const switches = inForce.switches && typeof inForce.switches === "object" ? inForce.switches : {};
  const rules = rulesText(switches);
  line.replaceChildren("In force: ");
  const strong = document.createElement("strong");
  strong.textContent = name;
  line.append(strong, `. Players reach it by ${pathsText(switches)}${rules ? `; ${rules}` : ""}.`);
  fact.textContent = name;
  if (inForce.waitsForSignIn) {
    const chosen = configName(inForce.chosenName, inForce.chosen);
    line.append(` "${chosen}" is chosen, but it hosts over the Internet, which needs you signed in: it applies ` +
                "once you sign in (Account page), and this one until then.");
    fact.textContent = `${name}, until you sign in ("${chosen}" is chosen and waits for it)`;
  }
}

function itemNames(config) {
  const items = config && Array.isArray(config.preventItems) ? config.preventItems : [];
  return items.map((i) => (i && typeof i.name === "string" ? i.name : `${i?.id}:${i?.meta}`));
}

function loadHosting() {
  ask("loadHostingConfig", [], (message) => {
    let configs;
    try {
      configs = JSON.parse(message);
    } catch (e) {
      configs = null;
    }
    if (!Array.isArray(configs)) {
      say("hosting-message", "The stored configurations cannot be read; saving a new one replaces them.", "error");
      configs = [];
    }
    hostingConfigs = configs;
    showHostingList();
  });
}

function showHostingList() {
  const configs = hostingConfigs || [];
  const active = activeIndex(configs);
  const applied = inForceIndex(configs);
  const body = el("hosting-list").querySelector("tbody");
  body.replaceChildren();
  configs.forEach((c, index) => {
    const config = c && typeof c === "object" ? c : {};
    const row = document.createElement("tr");
    row.dataset.index = String(index);
    const pick = document.createElement("input");
    pick.type = "radio";
    pick.name = "hosting-active";
    pick.checked = index === active;
    pick.setAttribute("aria-label", `choose ${config.name || "this configuration"}`);
    pick.addEventListener("change", () => selectHosting(index));
    const name = document.createElement("span");
    name.textContent = configName(config.name, index);
    if (index === applied) {
      const badge = document.createElement("span");
      badge.className = "badge ok in-force";
      badge.textContent = "in force";
      name.append(" ", badge);
    }
    const cells = [pick, name, pathsText(config),
                   !isOn(config.internet_on) ? "not listed" : isOn(config.hostingPublic) ? "public" : "friends only"];
    for (const value of cells) {
      const cell = document.createElement("td");
      if (typeof value === "string") cell.textContent = value;
      else cell.appendChild(value);
      row.appendChild(cell);
    }
    const actions = document.createElement("td");
    actions.className = "actions";
    actions.append(button("Edit", () => openEditor(index)), button("Delete", () => deleteHosting(index)));
    row.appendChild(actions);
    body.appendChild(row);
  });
  const names = itemNames(configs[applied]);
  el("prevent-list").textContent = names.length ? names.join(", ") : "none";
}

function button(label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.addEventListener("click", onClick);
  return b;
}

function saveHosting(configs, done) {
  ask("saveHostingConfig", [JSON.stringify(configs)], () => {
    hostingConfigs = configs;
    showHostingList();
    if (done) done();
  });
}

function selectHosting(index) {
  const configs = structuredClone(hostingConfigs);
  configs[0].selected = index;
  const name = configs[index].name || "the configuration";
  saveHosting(configs, () => {
    let note = "";
    if (isOn(configs[index].internet_on)) {
      note = serviceBlocker(hostingStatus, "Hosting over the Internet", { web: true, signIn: true, person: true });
    }
    // The native side's rule: a configuration that hosts over the Internet waits for a sign-in,
    // and the first one applies meanwhile (the next status says so above the list too).
    if (isOn(configs[index].internet_on) && index !== 0 && !signedIn(hostingStatus)) {
      const first = configName(configs[0].name, 0);
      say("hosting-message", `${name} is chosen; "${first}" stays in force until you sign in. ${note}`, "error");
      return;
    }
    say("hosting-message", note ? `${name} is active. ${note}` : `${name} is active.`, note ? "error" : "ok");
  });
}

// Delete asks first, naming the configuration and what becomes of the active one.
let pendingDelete = null;
function deleteHosting(index) {
  if ((hostingConfigs || []).length <= 1) {
    say("hosting-message", "The last configuration cannot be deleted: there must be one to host with.", "error");
    return;
  }
  const configs = hostingConfigs;
  const name = configs[index]?.name || `(no name ${index + 1})`;
  const active = activeIndex(configs);
  let question = `Delete the configuration "${name}"?`;
  if (index === active) {
    const next = index === 0 ? 1 : 0;
    question += ` It is the active one: "${configs[next]?.name || `(no name ${next + 1})`}" becomes active in its place.`;
  }
  if (name === "Default (Local)" || name === "Default (Internet)")
    question += " It is one of zarn's own configurations and does not come back.";
  pendingDelete = index;
  el("hosting-question-text").textContent = question;
  el("hosting-question").hidden = false;
  say("hosting-message", "");
}

el("hosting-delete-yes").addEventListener("click", () => {
  const index = pendingDelete;
  pendingDelete = null;
  el("hosting-question").hidden = true;
  if (index !== null) deleteConfirmed(index);
});

el("hosting-delete-no").addEventListener("click", () => {
  pendingDelete = null;
  el("hosting-question").hidden = true;
  say("hosting-message", "Nothing was deleted.", "");
});

function deleteConfirmed(index) {
  const configs = structuredClone(hostingConfigs);
  const name = configs[index]?.name || "The configuration";
  let active = activeIndex(configs);
  configs.splice(index, 1);
  if (active === index) active = 0;
  else if (active > index) active -= 1;
  for (const c of configs) if (c && typeof c === "object") delete c.selected;
  configs[0].selected = active;
  if (hostingEdit && hostingEdit.index === index) closeEditor();
  saveHosting(configs, () => say("hosting-message", `${name} was deleted.`, "ok"));
}

function newHostingConfig() {
  const configs = hostingConfigs || [];
  const base = configs[activeIndex(configs)] || {};
  return {
    name: "New configuration",
    configPlayerId: "default",
    adventureMode_break_on: 0,
    adventureMode_place_on: 0,
    zarnPE_on: true,
    internet_on: false,
    localBT_on: true,
    localWiFi_on: true,
    hostingPublic: true,
    hostingSurvival: true,
    title: "",
    description: "",
    hostedFriends: {},
    preventItems: structuredClone(Array.isArray(base.preventItems) ? base.preventItems : []),
  };
}

// --- The editor ------------------------------------------------------------------------------------

function openEditor(index) {
  const config = index >= 0 ? structuredClone(hostingConfigs[index]) : newHostingConfig();
  hostingEdit = { index, config: config && typeof config === "object" ? config : {} };
  const c = hostingEdit.config;
  el("hosting-editor-name").textContent = index >= 0 ? c.name || "" : "a new configuration";
  el("hc-name").value = c.name || "";
  el("hc-wifi").checked = isOn(c.localWiFi_on);
  el("hc-bt").checked = isOn(c.localBT_on);
  el("hc-internet").checked = isOn(c.internet_on);
  el("hc-title").value = c.title || "";
  el("hc-description").value = c.description || "";
  el(isOn(c.hostingPublic) || c.hostingPublic === undefined ? "hc-public" : "hc-friends").checked = true;
  el("hc-survival").checked = isOn(c.hostingSurvival);
  el("hc-break").checked = isOn(c.adventureMode_break_on);
  el("hc-place").checked = isOn(c.adventureMode_place_on);
  if (!c.hostedFriends || typeof c.hostedFriends !== "object") c.hostedFriends = {};
  if (!Array.isArray(c.preventItems)) c.preventItems = [];
  showFriendChoices();
  showEditorItems();
  showInternetNote();
  resetItemLookup();
  el("hosting-editor").hidden = false;
  el("hc-name").focus();
}

function closeEditor() {
  hostingEdit = null;
  el("hosting-editor").hidden = true;
}

function showInternetNote() {
  const blocker = el("hc-internet").checked
    ? serviceBlocker(hostingStatus, "Hosting over the Internet", { web: true, signIn: true, person: true })
    : "";
  showNote("hc-internet-note", blocker);
}

// The friends a friends-only listing is for: the signed-in person's friends, as the Friends page
// last loaded them, and whoever the configuration already names.
function showFriendChoices() {
  const box = el("hc-friend-list");
  box.replaceChildren();
  if (!hostingEdit) return;
  const chosen = hostingEdit.config.hostedFriends;
  const known = new Map(friendEntries("f").map((f) => [f.id, f.name]));
  for (const id of Object.keys(chosen)) if (!known.has(id)) known.set(id, id);
  if (!known.size) {
    const p = document.createElement("p");
    p.className = "quiet";
    p.textContent = "Friends appear here once you are signed in and the Friends page has loaded them.";
    box.appendChild(p);
    return;
  }
  for (const [id, name] of known) {
    const label = document.createElement("label");
    label.className = "check";
    const box1 = document.createElement("input");
    box1.type = "checkbox";
    box1.checked = Object.prototype.hasOwnProperty.call(chosen, id);
    box1.addEventListener("change", () => {
      if (box1.checked) chosen[id] = name;
      else delete chosen[id];
    });
    label.append(box1, ` ${name}`);
    box.appendChild(label);
  }
}

function showEditorItems() {
  const list = el("hc-items");
  list.replaceChildren();
  const items = hostingEdit ? hostingEdit.config.preventItems : [];
  items.forEach((item, index) => {
    const li = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = item && typeof item.name === "string" ? item.name : `${item?.id}:${item?.meta}`;
    li.append(name, button("Remove", () => {
      items.splice(index, 1);
      showEditorItems();
    }));
    list.appendChild(li);
  });
  el("hc-no-items").hidden = items.length !== 0;
}

function resetItemLookup() {
  itemLookup = null;
  el("hc-item-found").hidden = true;
  say("hc-item-message", "");
}

// Enter in the item field looks the item up; it does not save the whole configuration.
el("hc-item-text").addEventListener("keydown", (event) => {
  if (event.key !== "Enter") return;
  event.preventDefault();
  el("hc-item-check").click();
});

el("hc-item-check").addEventListener("click", () => {
  const typed = el("hc-item-text").value.trim();
  resetItemLookup();
  if (!typed) return;
  ask("checkItemValid", [typed]);
});

// checkItemValid_cb(candidate, id) for a plain item, (candidate, id, types) for one with variants
// (types: JSON of meta -> variant name); an id of "0" found nothing.
function checkItemValid_cb(candidate, idText, types) {
  if (!hostingEdit) return;
  const id = Number(idText);
  if (!Number.isInteger(id) || id <= 0) {
    say("hc-item-message", `No item is called "${candidate}". Type an item's name (like water or tnt) or its number.`, "error");
    return;
  }
  let metas = {};
  if (typeof types === "string") {
    try {
      const parsed = JSON.parse(types);
      if (parsed && typeof parsed === "object") metas = parsed;
    } catch (e) {
      metas = {};
    }
  }
  itemLookup = { id, candidate };
  const select = el("hc-item-meta");
  select.replaceChildren(new Option("every variant", "all"));
  for (const [meta, name] of Object.entries(metas)) select.appendChild(new Option(String(name), meta));
  select.hidden = Object.keys(metas).length === 0;
  el("hc-item-found-text").textContent = `${candidate} (item ${id})`;
  el("hc-item-found").hidden = false;
}

el("hc-item-add").addEventListener("click", () => {
  if (!itemLookup) return;
  // getItemData is never answered: its one script call, updatePreventList, brings the name.
  ask("getItemData", [String(itemLookup.id), el("hc-item-meta").value || "all"]);
});

function updatePreventList(id, meta, name, image) {
  if (!hostingEdit) return;
  const item = { id: Number(id), meta: meta === "all" ? "all" : Number(meta), name: String(name), image: String(image) };
  const items = hostingEdit.config.preventItems;
  if (items.some((i) => i && Number(i.id) === item.id && String(i.meta) === String(item.meta))) {
    say("hc-item-message", `${item.name} is already prevented.`, "");
  } else {
    items.push(item);
    say("hc-item-message", `${item.name} added; save to keep it.`, "ok");
  }
  el("hc-item-found").hidden = true;
  el("hc-item-text").value = "";
  showEditorItems();
}

el("hc-internet").addEventListener("change", showInternetNote);

el("hosting-form").addEventListener("submit", (event) => {
  event.preventDefault();
  if (!hostingEdit) return;
  const c = hostingEdit.config;
  c.name = el("hc-name").value.trim();
  c.localWiFi_on = el("hc-wifi").checked;
  c.localBT_on = el("hc-bt").checked;
  c.internet_on = el("hc-internet").checked;
  c.title = el("hc-title").value;
  c.description = el("hc-description").value;
  c.hostingPublic = el("hc-public").checked;
  c.hostingSurvival = el("hc-survival").checked;
  c.adventureMode_break_on = el("hc-break").checked ? 1 : 0;
  c.adventureMode_place_on = el("hc-place").checked ? 1 : 0;
  const configs = structuredClone(hostingConfigs || []);
  if (hostingEdit.index >= 0) {
    if (hostingEdit.index === 0 && configs[0] && "selected" in configs[0]) c.selected = configs[0].selected;
    configs[hostingEdit.index] = c;
  } else {
    delete c.selected;
    configs.push(c);
    if (configs.length === 1) configs[0].selected = 0;
  }
  const name = c.name;
  saveHosting(configs, () => {
    closeEditor();
    say("hosting-message", `${name} was saved.`, "ok");
  });
});

el("hosting-cancel").addEventListener("click", closeEditor);
el("hosting-new").addEventListener("click", () => openEditor(-1));

let hostingLoaded = false;
let inForceSeen = "";
onStatus((s) => {
  hostingStatus = s;
  const now = JSON.stringify(s.hosting ?? null);
  if (now !== inForceSeen && s.hosting && typeof s.hosting === "object") {
    inForceSeen = now;
    inForce = s.hosting;
    showInForce();
    if (hostingConfigs) showHostingList();
  }
  if (!hostingLoaded && s.pagesReady) {
    hostingLoaded = true;
    loadHosting();
  }
  if (hostingEdit) showInternetNote();
});
window.addEventListener("hashchange", () => {
  if (currentView() === "hosting" && hostingLoaded) loadHosting();
});
