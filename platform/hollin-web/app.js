// Hollin front end: finds the editor's backend ("lumekoServices") through the web
// channel (inside the editor's window, or over a WebSocket to a headless editor),
// polls the device state as JSON Patch change sets and drives the amplifiers.
// Names that come from the network are always inserted as text, never as markup.
"use strict";

(function () {
  const POLL_MS = 500;

  const app = {
    services: null,
    state: null,          // the last full result: {services: [...]}
    changeSets: 0,
    pending: false,
    nextId: 1,
    project: newProject(),
    projectPath: "",
    dirty: false,
    closeRequests: 0,
  };
  window.hollin = app;

  function $(id) { return document.getElementById(id); }

  function newProject() {
    return { format: "hollin-project", version: 1, speakerDatabase: "", speakerSettings: {} };
  }

  function showMessage(text, isError) {
    const line = $("message");
    line.textContent = text;
    line.className = isError ? "error" : "";
  }

  function setDirty(dirty) {
    app.dirty = dirty;
    $("project-dirty").textContent = dirty ? "(unsaved changes)" : "";
  }

  // ---- JSON Patch (RFC 6902) ----
  function decodePointer(path) {
    if (path === "") return [];
    if (path[0] !== "/") throw new Error("bad JSON pointer: " + path);
    return path.substring(1).split("/").map((t) => t.replace(/~1/g, "/").replace(/~0/g, "~"));
  }

  function parentOf(doc, tokens) {
    let node = doc;
    for (let i = 0; i < tokens.length - 1; ++i) {
      node = node[Array.isArray(node) ? Number(tokens[i]) : tokens[i]];
      if (node === undefined || node === null) throw new Error("path not found");
    }
    return node;
  }

  function getAt(doc, path) {
    let node = doc;
    for (const t of decodePointer(path)) node = node[Array.isArray(node) ? Number(t) : t];
    return node;
  }

  function clone(value) { return value === undefined ? undefined : JSON.parse(JSON.stringify(value)); }

  function applyPatch(doc, ops) {
    for (const op of ops) {
      const tokens = decodePointer(op.path);
      if (op.op === "test") {
        if (JSON.stringify(getAt(doc, op.path)) !== JSON.stringify(op.value)) throw new Error("test failed");
        continue;
      }
      let value = op.value;
      if (op.op === "move" || op.op === "copy") {
        value = clone(getAt(doc, op.from));
        if (op.op === "move") doc = removeAt(doc, decodePointer(op.from));
      }
      if (op.op === "remove") { doc = removeAt(doc, tokens); continue; }
      if (tokens.length === 0) { doc = clone(value); continue; }
      const parent = parentOf(doc, tokens);
      const key = tokens[tokens.length - 1];
      if (Array.isArray(parent)) {
        const index = key === "-" ? parent.length : Number(key);
        if (op.op === "replace") parent[index] = clone(value);
        else parent.splice(index, 0, clone(value));
      } else {
        parent[key] = clone(value);
      }
    }
    return doc;
  }

  function removeAt(doc, tokens) {
    if (tokens.length === 0) return null;
    const parent = parentOf(doc, tokens);
    const key = tokens[tokens.length - 1];
    if (Array.isArray(parent)) parent.splice(Number(key), 1);
    else delete parent[key];
    return doc;
  }
  app.applyPatch = applyPatch;

  // ---- the backend ----
  function send(method, params) {
    const request = { method: method };
    if (params !== undefined) request.params = params;
    app.services.send(request);
  }

  function poll() {
    if (!app.services || app.pending) return;
    app.pending = true;
    app.services.send({ id: app.nextId++, method: "getChangeSet" });
  }

  function onReceive(reply) {
    app.pending = false;
    if (!reply || !Array.isArray(reply.result)) return;
    try {
      app.state = applyPatch(app.state, reply.result);
    } catch (e) {
      // Out of step: ask for the whole state again.
      app.state = null;
      send("reconnect");
      return;
    }
    app.changeSets++;
    // Meters move all the time while a device is online; the page does not show them,
    // so they do not rebuild the list (which would close an open input menu).
    if (reply.result.some((op) => !/^\/services\/\d+\/gainreduction/.test(op.path))) render();
  }
  app.onReceive = onReceive;

  // ---- devices ----
  function devices() { return (app.state && Array.isArray(app.state.services)) ? app.state.services : []; }

  function inputChoices(device, channel) {
    const choices = [];
    const kinds = [["Analog", device.analogInputs], ["Dante", device.danteInputs], ["AES", device.aesInputs]];
    let selected = "";
    for (const [kind, perChannel] of kinds) {
      const list = (perChannel && perChannel[channel]) || [];
      list.forEach((on, i) => {
        const name = kind + " " + (i + 1);
        choices.push(name);
        if (on) selected = name;
      });
    }
    return { choices, selected };
  }

  function element(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = String(text);
    if (className) e.className = className;
    return e;
  }

  function checkbox(checked, label, onChange) {
    const wrap = element("label", label);
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = !!checked;
    box.addEventListener("change", () => onChange(box.checked));
    wrap.prepend(box);
    return wrap;
  }

  function renderDevice(device) {
    const box = element("div", undefined, "device");
    const service = String(device.serviceName);
    const head = element("div", undefined, "device-head");
    head.append(element("span", device.deviceName || "(no name)", "device-name"),
                element("span", service, "service-name"),
                element("span", device.channels + " channels"),
                checkbox(device.power, "Power", (v) => send("setPower", { service: service, value: v })),
                checkbox(device.online, "Online", (v) => send("setOnline", { service: service, value: v })));
    const progress = document.createElement("progress");
    progress.max = 1;
    progress.value = Number(device.progress) || 0;
    head.append(progress);
    box.append(head);

    const table = document.createElement("table");
    const header = document.createElement("tr");
    header.append(element("th", "Channel"), element("th", "Mute"), element("th", "Input"));
    table.append(header);
    for (let ch = 0; ch < device.channels; ++ch) {
      const row = document.createElement("tr");
      const mute = device.mute ? device.mute[ch] : false;
      const muteCell = element("td");
      muteCell.append(checkbox(mute, "", (v) => send("setMute", { service: service, channel: ch, value: v })));
      const inputCell = element("td");
      const select = document.createElement("select");
      const { choices, selected } = inputChoices(device, ch);
      select.append(new Option("-", ""));
      for (const c of choices) select.append(new Option(c, c, false, c === selected));
      select.addEventListener("change", () => {
        if (select.value) send("setInput", { service: service, channel: ch, value: select.value });
      });
      inputCell.append(select);
      row.append(element("td", ch + 1), muteCell, inputCell);
      table.append(row);
    }
    box.append(table);
    return box;
  }

  function render() {
    const list = devices();
    $("device-count").textContent = String(list.length);
    $("no-devices").hidden = list.length > 0;
    $("devices").replaceChildren(...list.map(renderDevice));

    const deviceSelect = $("setting-device");
    const previous = deviceSelect.value;
    deviceSelect.replaceChildren(...list.map((d) => new Option((d.deviceName || "(no name)") + " - " + d.serviceName,
                                                                 String(d.serviceName))));
    if (list.some((d) => String(d.serviceName) === previous)) deviceSelect.value = previous;
    renderChannels();
  }
  app.render = render;

  function renderChannels() {
    const device = devices().find((d) => String(d.serviceName) === $("setting-device").value);
    const channelSelect = $("setting-channel");
    const previous = channelSelect.value;
    const count = device ? device.channels : 0;
    const options = [];
    for (let ch = 0; ch < count; ++ch) options.push(new Option(String(ch + 1), String(ch)));
    channelSelect.replaceChildren(...options);
    if (previous !== "" && Number(previous) < count) channelSelect.value = previous;
    const usable = !!device && count > 0;
    channelSelect.disabled = !usable;
    $("try-setting").disabled = !usable;
    $("setting-device").disabled = devices().length === 0;
  }

  // ---- files ----
  function bytesToText(bytes) { return new TextDecoder("utf-8").decode(new Uint8Array(bytes)); }
  function textToBytes(text) { return Array.from(new TextEncoder().encode(text)); }

  function baseName(path) { return path.split(/[\\/]/).pop(); }

  function showProject() {
    $("project-name").textContent = app.projectPath ? baseName(app.projectPath) : "(new)";
    $("speaker-database").value = app.project.speakerDatabase || "";
  }

  function loadProject(path) {
    app.services.loadFile(path, (bytes) => {
      if (!bytes || bytes.length === 0) { showMessage("Could not read " + path, true); return; }
      let project;
      try {
        project = JSON.parse(bytesToText(bytes));
      } catch (e) {
        showMessage(path + " is not a project file", true);
        return;
      }
      app.project = Object.assign(newProject(), project);
      app.projectPath = path;
      setDirty(false);
      showProject();
      showMessage("Opened " + path);
    });
  }
  app.loadProject = loadProject;

  function writeProject(path, done) {
    app.project.speakerDatabase = $("speaker-database").value;
    const bytes = textToBytes(JSON.stringify(app.project, null, 2));
    app.services.saveFile(path, bytes, (ok) => {
      if (ok) {
        app.projectPath = path;
        setDirty(false);
        showProject();
        showMessage("Saved " + path);
      } else {
        showMessage("Could not save " + path, true);
      }
      if (done) done(ok);
    });
  }
  app.writeProject = writeProject;

  function saveProjectAs(done) {
    app.services.openSaveAsDialog("Hollin projects (*.hln)", (path) => {
      if (!path) { if (done) done(false); return; }
      if (!path.endsWith(".hln")) path += ".hln";
      writeProject(path, done);
    });
  }

  function saveProject(done) {
    if (app.projectPath) writeProject(app.projectPath, done);
    else saveProjectAs(done);
  }

  function trySpeakerSetting() {
    const service = $("setting-device").value;
    const channel = Number($("setting-channel").value);
    if (!service || Number.isNaN(channel)) return;
    app.services.openFileDialog("Speaker settings (*.json)", (path) => {
      if (!path) return;
      app.services.loadFile(path, (bytes) => {
        let setting;
        try {
          setting = JSON.parse(bytesToText(bytes || []));
        } catch (e) {
          showMessage(path + " is not a JSON speaker setting", true);
          return;
        }
        send("setSpeakersetting", { service: service, channel: channel, speakersetting: setting });
        app.project.speakerSettings[service] = app.project.speakerSettings[service] || {};
        app.project.speakerSettings[service][String(channel)] = setting;
        setDirty(true);
        showMessage("Sent " + baseName(path) + " to channel " + (channel + 1) + " of " + service);
      });
    });
  }

  function saveDatabase() {
    const text = $("speaker-database").value;
    app.services.openSaveAsDialog("Speaker databases (*.sdb)", (path) => {
      if (!path) return;
      app.services.encryptAndSave(path, text, false, (ok) => {
        showMessage(ok ? "Saved encrypted database " + path : "Could not save " + path, !ok);
      });
    });
  }

  // ---- closing ----
  function onCloseRequest() {
    app.closeRequests++;
    if (!app.dirty) { app.services.closeWindow(); return; }
    $("close-dialog").hidden = false;
  }

  function wireControls() {
    $("open-project").addEventListener("click", () => {
      app.services.openFileDialog("Hollin projects (*.hln)", (path) => { if (path) loadProject(path); });
    });
    $("save-project").addEventListener("click", () => saveProject());
    $("save-project-as").addEventListener("click", () => saveProjectAs());
    $("try-setting").addEventListener("click", trySpeakerSetting);
    $("save-database").addEventListener("click", saveDatabase);
    $("help").addEventListener("click", () => app.services.openHelp());
    $("setting-device").addEventListener("change", renderChannels);
    $("speaker-database").addEventListener("input", () => setDirty(true));
    $("close-save").addEventListener("click", () => {
      $("close-dialog").hidden = true;
      saveProject((ok) => { if (ok) app.services.closeWindow(); });
    });
    $("close-discard").addEventListener("click", () => {
      $("close-dialog").hidden = true;
      app.services.closeWindow();
    });
    $("close-cancel").addEventListener("click", () => { $("close-dialog").hidden = true; });
  }

  function onConnected(channel) {
    const services = channel.objects.lumekoServices;
    if (!services) { setStatus("no backend object", false); return; }
    app.services = services;
    services.receive.connect(onReceive);
    services.requestCloseWindow.connect(onCloseRequest);
    services.startupProjectChanged.connect(() => { if (services.startupProject) loadProject(services.startupProject); });
    for (const id of ["open-project", "save-project", "save-project-as", "save-database", "help", "speaker-database"])
      $(id).disabled = false;
    setStatus("connected", true);
    if (services.startupProject) loadProject(services.startupProject);
    send("reconnect");
    app.state = null;
    poll();
    app.timer = setInterval(poll, POLL_MS);
  }

  function setStatus(text, ok) {
    const status = $("connection-status");
    status.textContent = text;
    status.className = ok ? "status connected" : "status";
  }

  function disconnected() {
    clearInterval(app.timer);
    app.services = null;
    app.pending = false;
    setStatus("disconnected", false);
    for (const id of ["open-project", "save-project", "save-project-as", "save-database", "help", "try-setting"])
      $(id).disabled = true;
  }

  function connectWebSocket(port) {
    setStatus("connecting to port " + port + "...", false);
    const socket = new WebSocket("ws://127.0.0.1:" + port);
    socket.addEventListener("open", () => new QWebChannel(socket, onConnected));
    socket.addEventListener("close", disconnected);
    socket.addEventListener("error", () => setStatus("cannot connect to port " + port, false));
  }

  function start() {
    wireControls();
    showProject();
    if (typeof qt !== "undefined" && qt.webChannelTransport) {
      // Inside the editor's own window.
      new QWebChannel(qt.webChannelTransport, onConnected);
      return;
    }
    const params = new URLSearchParams(window.location.search);
    const port = params.get("ws") || localStorage.getItem("hollin.wsPort");
    const form = $("connect-form");
    form.hidden = false;
    if (port) $("connect-port").value = port;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const value = $("connect-port").value;
      localStorage.setItem("hollin.wsPort", value);
      connectWebSocket(value);
    });
    if (params.get("ws")) connectWebSocket(params.get("ws"));
    else setStatus("not connected: enter the editor's port", false);
  }

  document.addEventListener("DOMContentLoaded", start);
})();
