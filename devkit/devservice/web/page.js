// The development service's page: devices, a form that sends documents, and the jobs, read
// from the control interface every second. Every value goes into the page as text.
'use strict';

const maximumDocumentSize = 8 * 1024 * 1024;
const refreshMs = 1000;

const stateTexts = {
  queued: 'в очереди',
  leased: 'выдано устройству',
  expired: 'срок истёк, не подписано',
  failed: 'не подписано: устройство сообщило об ошибке',
  verified: 'подписано и проверено',
  'not-verified': 'подписано, но подпись не прошла проверку',
};
const deviceStateTexts = { active: 'подключено', revoked: 'отозвано', disconnected: 'отключено' };

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function yesNo(value) {
  return value ? 'да' : 'нет';
}

function localTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString('ru-RU');
}

function jobState(job) {
  if (job.state !== 'delivered') return job.state;
  if (job.failed) return 'failed';
  return job.verified ? 'verified' : 'not-verified';
}

// Devices: the table, and the form's choice of active devices (the choice survives refreshes).
let shownDevices = '';
let deviceNames = new Map();

function showDevices(devices) {
  const key = JSON.stringify(devices);
  if (key === shownDevices) return;
  shownDevices = key;
  deviceNames = new Map(devices.map((device) => [device.id, device.name]));

  const table = document.getElementById('devices');
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const device of devices) {
    const row = element('tr');
    row.dataset.deviceId = device.id;
    row.append(
      element('td', device.name, 'device-name'),
      element('td', device.platform, 'device-platform'),
      element('td', yesNo(device.online), 'device-online'),
      element('td', yesNo(device.paused), 'device-paused'),
      element('td', deviceStateTexts[device.state] || device.state, 'device-state'),
    );
    body.append(row);
  }
  table.hidden = devices.length === 0;
  document.getElementById('devices-empty').hidden = devices.length > 0;

  const select = document.getElementById('device-select');
  const chosen = select.value;
  select.replaceChildren();
  for (const device of devices.filter((each) => each.state === 'active')) {
    const option = element('option', `${device.name} (${device.platform})`);
    option.value = device.id;
    select.append(option);
  }
  if ([...select.options].some((option) => option.value === chosen)) select.value = chosen;
  document.getElementById('send-button').disabled = select.options.length === 0;
}

// Jobs, newest first; an entry is rebuilt only when its job changed, so links stay put.
const shownJobs = new Map();

function signatureDetails(job) {
  const list = element('dl');
  const add = (term, value, className) => {
    const definition = value instanceof Node ? value : element('dd', value);
    if (className) definition.classList.add(className);
    list.append(element('dt', term), definition);
  };
  const signature = job.signature;
  add('Подписант', signature.signer || 'сертификат подписанта не найден', 'signer');
  add('Алгоритм ключа', signature.keyAlgorithm || '—', 'key-algorithm');
  add('Алгоритм хэширования', signature.digestAlgorithm || '—');
  const attributes = element('dd', undefined, 'signed-attributes');
  if (signature.signedAttributes && signature.signedAttributes.length > 0) {
    const items = element('ul');
    for (const attribute of signature.signedAttributes) {
      const item = element('li');
      item.append(element('span', attribute.name), ': ', element('span', attribute.value, 'mono'));
      items.append(item);
    }
    attributes.append(items);
  } else {
    attributes.textContent = 'нет';
  }
  add('Подписанные атрибуты', attributes);
  add('Проверка сервиса',
    job.verified ? 'подпись верна' : `не пройдена: ${job.verification || 'подпись не читается'}`,
    'verification');
  add('Размер подписи', `${signature.size} байт`);
  return list;
}

function jobEntry(job) {
  const entry = element('article', undefined, 'job');
  entry.dataset.jobId = job.id;
  const state = jobState(job);

  const head = element('div', undefined, 'job-head');
  head.append(element('span', job.name || job.id, 'job-name'));
  const badge = element('span', stateTexts[state] || state, 'job-state');
  badge.dataset.state = state;
  head.append(badge);
  entry.append(head);

  const device = deviceNames.get(job.deviceId) || job.deviceId;
  entry.append(element('div', `${device} · ${localTime(job.createdAt)} · ${job.size} байт`,
    'job-meta'));
  // The digest and id as the computer's signing history shows them, to compare side by side.
  const digest = element('div', 'SHA-256 ', 'job-meta');
  digest.append(element('code', job.sha256, 'job-digest'));
  entry.append(digest);
  const id = element('div', 'Задание ', 'job-meta');
  id.append(element('code', job.id, 'job-id'));
  entry.append(id);

  const links = element('div', undefined, 'links');
  const documentLink = element('a', 'Скачать документ', 'document-link');
  documentLink.href = `/dev/jobs/${encodeURIComponent(job.id)}/document`;
  links.append(documentLink);
  if (job.signature) {
    const signatureLink = element('a', 'Скачать подпись (.p7s)', 'signature-link');
    signatureLink.href = `/dev/jobs/${encodeURIComponent(job.id)}/signature`;
    links.append(signatureLink);
  }
  entry.append(links);
  if (job.signature) entry.append(signatureDetails(job));
  return entry;
}

function showJobs(jobs) {
  const container = document.getElementById('jobs');
  const seen = new Set();
  let previous = null;
  for (const job of [...jobs].reverse()) {
    seen.add(job.id);
    const key = JSON.stringify([job, deviceNames.get(job.deviceId)]);
    let shown = shownJobs.get(job.id);
    if (!shown || shown.key !== key) {
      const entry = jobEntry(job);
      if (shown) shown.entry.replaceWith(entry);
      shown = { key, entry };
      shownJobs.set(job.id, shown);
    }
    const expectedPlace = previous ? previous.nextSibling : container.firstChild;
    if (shown.entry !== expectedPlace) container.insertBefore(shown.entry, expectedPlace);
    previous = shown.entry;
  }
  for (const [id, shown] of shownJobs) {
    if (!seen.has(id)) {
      shown.entry.remove();
      shownJobs.delete(id);
    }
  }
  document.getElementById('jobs-empty').hidden = jobs.length > 0;
}

async function refresh() {
  const status = document.getElementById('connection-status');
  try {
    const response = await fetch('/dev/summary', { cache: 'no-store' });
    if (!response.ok) throw new Error(String(response.status));
    const summary = await response.json();
    showDevices(summary.devices || []);
    showJobs(summary.jobs || []);
    status.textContent = `Обновлено ${new Date().toLocaleTimeString('ru-RU')}`;
  } catch (error) {
    status.textContent = 'Нет связи с сервисом разработки.';
  } finally {
    setTimeout(refresh, refreshMs);
  }
}

async function loadDemoDocuments() {
  const select = document.getElementById('demo-select');
  try {
    const response = await fetch('/dev/web/demo-documents');
    const body = await response.json();
    for (const documentEntry of body.documents || []) {
      const option = element('option', documentEntry.title);
      option.value = String(documentEntry.number);
      select.append(option);
    }
  } catch (error) {
    select.disabled = true;
  }
}

function say(text, isError) {
  const status = document.getElementById('send-status');
  status.textContent = text;
  status.classList.toggle('error', isError);
}

async function send(event) {
  event.preventDefault();
  const form = new FormData();
  const deviceId = document.getElementById('device-select').value;
  if (!deviceId) {
    say('Нет подключённого устройства.', true);
    return;
  }
  form.append('deviceId', deviceId);
  if (document.getElementById('source-file').checked) {
    const file = document.getElementById('document-file').files[0];
    if (!file) {
      say('Выберите файл.', true);
      return;
    }
    if (file.size === 0 || file.size > maximumDocumentSize) {
      say('Файл должен быть непустым и не больше 8 МиБ.', true);
      return;
    }
    form.append('document', file, file.name);
  } else {
    form.append('demo', document.getElementById('demo-select').value);
  }
  const button = document.getElementById('send-button');
  button.disabled = true;
  try {
    const response = await fetch('/dev/web/documents', { method: 'POST', body: form });
    const body = await response.json().catch(() => ({}));
    if (response.status === 201) {
      say(`Отправлено: «${body.name}» ждёт устройства «${deviceNames.get(deviceId) || deviceId}».`,
        false);
    } else {
      say(body.error || `Сервис ответил ${response.status}.`, true);
    }
  } catch (error) {
    say('Нет связи с сервисом разработки.', true);
  } finally {
    button.disabled = document.getElementById('device-select').options.length === 0;
  }
}

document.getElementById('send-form').addEventListener('submit', send);
loadDemoDocuments();
refresh();
