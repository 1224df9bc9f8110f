'use strict';

// Every text the page shows, in both languages, under the same keys.
// Entries that take a value are functions of it.
const STRINGS = {
  en: {
    connectTitle: 'Connect to your organization',
    openingTitle: 'Opening your organization…',
    connectHint: 'Type the address you open Kestrune at in your browser.',
    address: 'Organization address',
    connect: 'Connect',
    signingInTitle: 'Continue in your browser',
    signingInHint: 'Sign in in the browser window that opened. Kestrune continues here afterwards.',
    cancel: 'Cancel',
    tryAgain: 'Try again',
    failedTitle: 'The sign-in did not complete',
    failedHint: 'Nothing was changed. Try again from the sign-in page.',
    back: 'Back to sign-in',
    foldersTitle: 'Project folders',
    foldersHint: 'The agent works on this computer in the folder you choose for a project, and changes files only there.',
    noProjects: 'No projects yet. The projects you can open appear here.',
    noFolder: 'No folder',
    choose: 'Choose folder…',
    change: 'Change…',
    unbind: 'Remove',
    backToOrganization: 'Back',
    openAgent: 'Agent on this computer',
    'agent-off': 'The agent on this computer is not running yet. Try again in a moment.',
    'signed-out': 'Sign in to your organization first.',
    'not-a-folder': 'That is not a folder.',
    taken: (name) => `That folder is already the folder of ${name}.`,
    'folders-unreachable': 'Your organization did not answer. Try again in a moment.',
    empty: 'Type your organization’s address.',
    invalid: 'That is not an address.',
    insecure: 'Kestrune opens only secure (https) addresses.',
    unreachable: (origin) => `Nothing answers at ${origin}. Check the address and your connection.`,
    'not-an-organization': (origin) => `${origin} is not a Kestrune organization.`,
  },
  de: {
    connectTitle: 'Mit Ihrer Organisation verbinden',
    openingTitle: 'Ihre Organisation wird geöffnet …',
    connectHint: 'Geben Sie die Adresse ein, unter der Sie Kestrune im Browser öffnen.',
    address: 'Adresse der Organisation',
    connect: 'Verbinden',
    signingInTitle: 'Im Browser fortfahren',
    signingInHint: 'Melden Sie sich im geöffneten Browserfenster an. Danach geht es hier in Kestrune weiter.',
    cancel: 'Abbrechen',
    tryAgain: 'Erneut versuchen',
    failedTitle: 'Die Anmeldung ist nicht abgeschlossen',
    failedHint: 'Es wurde nichts geändert. Versuchen Sie es auf der Anmeldeseite erneut.',
    back: 'Zur Anmeldung',
    foldersTitle: 'Projektordner',
    foldersHint: 'Der Agent arbeitet auf diesem Computer in dem Ordner, den Sie für ein Projekt wählen, und ändert nur dort Dateien.',
    noProjects: 'Noch keine Projekte. Die Projekte, die Sie öffnen können, erscheinen hier.',
    noFolder: 'Kein Ordner',
    choose: 'Ordner wählen…',
    change: 'Ändern…',
    unbind: 'Entfernen',
    backToOrganization: 'Zurück',
    openAgent: 'Agent auf diesem Computer',
    'agent-off': 'Der Agent auf diesem Computer läuft noch nicht. Versuchen Sie es gleich noch einmal.',
    'signed-out': 'Melden Sie sich zuerst bei Ihrer Organisation an.',
    'not-a-folder': 'Das ist kein Ordner.',
    taken: (name) => `Dieser Ordner ist schon der Ordner von ${name}.`,
    'folders-unreachable': 'Ihre Organisation antwortet nicht. Versuchen Sie es gleich noch einmal.',
    empty: 'Geben Sie die Adresse Ihrer Organisation ein.',
    invalid: 'Das ist keine Adresse.',
    insecure: 'Kestrune öffnet nur sichere (https-)Adressen.',
    unreachable: (origin) => `Unter ${origin} antwortet nichts. Prüfen Sie die Adresse und Ihre Verbindung.`,
    'not-an-organization': (origin) => `${origin} ist keine Kestrune-Organisation.`,
  },
};

const VIEWS = ['opening', 'signing-in', 'failed', 'folders'];

// The command bridge: a call goes out as a "kestrune-invoke" event and its
// answer comes back as a "kestrune-reply" event with the same id. Both carry
// JSON text, which crosses the boundary to the bridge's own script world.
const pending = new Map();
let lastId = 0;

document.addEventListener('kestrune-reply', (event) => {
  let reply;
  try {
    reply = JSON.parse(event.detail);
  } catch {
    return;
  }
  const call = reply && pending.get(reply.id);
  if (!call) return;
  pending.delete(reply.id);
  if (reply.ok) call.resolve(reply.value);
  else call.reject(reply.error);
});

function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    const id = ++lastId;
    pending.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, command, args });
    document.dispatchEvent(new CustomEvent('kestrune-invoke', { detail }));
  });
}

const lang = (navigator.language || '').toLowerCase().startsWith('de') ? 'de' : 'en';
const texts = STRINGS[lang];

// The text of a refusal code, given the value its text takes. A code the
// table lacks (or a failure without one) gives the text of `fallback`.
function refusalText(code, value, fallback) {
  const entry = typeof code === 'string' && Object.hasOwn(texts, code) ? texts[code] : texts[fallback];
  return typeof entry === 'function' ? entry(value ?? '') : entry;
}

function reasonOf(error) {
  return error !== null && typeof error === 'object' ? error.reason : undefined;
}

function showError(line, text) {
  line.textContent = text;
  line.hidden = false;
}

document.documentElement.lang = lang;
for (const element of document.querySelectorAll('[data-text]')) {
  element.textContent = texts[element.dataset.text];
}

const query = new URLSearchParams(location.search);
const requested = query.get('view');
const view = VIEWS.includes(requested) ? requested : 'connect';
document.getElementById(view).hidden = false;

const attempt = Number(query.get('attempt') || 0);

function attach(action, handler) {
  for (const button of document.querySelectorAll(`button[data-action="${action}"]`)) {
    button.addEventListener('click', handler);
  }
}

const ignore = () => {};
attach('cancel', () => invoke('cancel_sign_in', { attempt }).catch(ignore));
attach('retry', () => invoke('retry_sign_in', { attempt }).catch(ignore));
attach('organization', () => invoke('open_organization').catch(ignore));

const foldersError = document.querySelector('#folders .error');
const noProjects = document.querySelector('#folders .empty');
const list = document.querySelector('#folders .projects');

function fail(error) {
  const reason = reasonOf(error);
  const code = reason === 'unreachable' ? 'folders-unreachable' : reason;
  const detail = error !== null && typeof error === 'object' ? error.detail : undefined;
  showError(foldersError, refusalText(code, detail, 'folders-unreachable'));
}

function row(item) {
  const hasFolder = item.folder !== null && item.folder !== undefined;
  const li = document.createElement('li');
  li.dataset.project = item.project;

  const what = document.createElement('div');
  what.className = 'what';
  const name = document.createElement('strong');
  name.textContent = item.name;
  const workspace = document.createElement('span');
  workspace.textContent = item.workspace;
  what.append(name, workspace);

  const folder = document.createElement('div');
  folder.className = hasFolder ? 'folder' : 'folder none';
  folder.textContent = hasFolder ? item.folder : texts.noFolder;
  folder.title = hasFolder ? item.folder : '';

  const actions = document.createElement('div');
  actions.className = 'actions';
  const bind = document.createElement('button');
  bind.type = 'button';
  bind.className = 'secondary';
  bind.textContent = hasFolder ? texts.change : texts.choose;
  bind.addEventListener('click', () =>
    act(bind, () => invoke('bind_folder', { project: item.project, name: item.name })));
  actions.append(bind);
  if (hasFolder) {
    const unbind = document.createElement('button');
    unbind.type = 'button';
    unbind.className = 'quiet';
    unbind.textContent = texts.unbind;
    unbind.addEventListener('click', () => act(unbind, () => invoke('unbind_folder', { project: item.project })));
    actions.append(unbind);
  }

  li.append(what, folder, actions);
  return li;
}

async function show() {
  let items;
  try {
    items = await invoke('folders');
  } catch (error) {
    fail(error);
    return;
  }
  if (!Array.isArray(items)) items = [];
  noProjects.hidden = items.length > 0;
  list.replaceChildren(...items.map(row));
}

async function act(button, command) {
  foldersError.hidden = true;
  button.disabled = true;
  try {
    await command();
    await show();
  } catch (error) {
    fail(error);
  } finally {
    button.disabled = false;
  }
}

if (view === 'folders') {
  document.querySelector('main').classList.add('wide');
  attach('agent', () => {
    foldersError.hidden = true;
    invoke('open_agent').catch(fail);
  });
  show();
}

const form = document.getElementById('connect');
const field = document.getElementById('address');
const submit = form.querySelector('button[type="submit"]');
const connectError = form.querySelector('.error');

invoke('current_address').then((address) => {
  if (typeof address === 'string' && address !== '' && field.value === '') field.value = address;
  field.focus();
}, ignore);

form.addEventListener('submit', (event) => {
  event.preventDefault();
  submit.disabled = true;
  connectError.hidden = true;
  invoke('connect', { address: field.value }).catch((error) => {
    const origin = error !== null && typeof error === 'object' ? error.origin : undefined;
    showError(connectError, refusalText(reasonOf(error), origin, 'invalid'));
    submit.disabled = false;
  });
});
