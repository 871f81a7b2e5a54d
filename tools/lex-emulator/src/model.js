'use strict';
// Validation of event payloads against the Lex runtime service model, so that what a client sends is checked
// member by member the way the service's own front end checks it.
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');

// The service models ship with botocore (Debian's python3-botocore), as service-2.json or service-2.json.gz under
// data/<service>/<version>/. LEX_EMULATOR_MODEL_DIR names another folder of the same layout.
const DEBIAN_BOTOCORE_DATA = '/usr/lib/python3/dist-packages/botocore/data';

function botocoreDataDirs() {
  const dirs = [DEBIAN_BOTOCORE_DATA];
  for (const python of ['python3', '/usr/bin/python3']) {
    try {
      const out = execFileSync(python, ['-c', 'import botocore,os;print(os.path.dirname(botocore.__file__))'], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
        timeout: 10000,
      });
      dirs.push(path.join(out.trim(), 'data'));
    } catch {
      // No such interpreter, or no botocore for it.
    }
  }
  return dirs;
}

// The model file of service/version in the first folder that has one: {file, gzipped}. Throws naming every
// folder tried.
function findModelFile(service, version, dirs) {
  const tried = [];
  const candidates = dirs || [process.env.LEX_EMULATOR_MODEL_DIR].filter(Boolean);
  const lookIn = (list) => {
    for (const dir of list) {
      if (tried.includes(dir)) continue;
      tried.push(dir);
      for (const [name, gzipped] of [['service-2.json', false], ['service-2.json.gz', true]]) {
        const file = path.join(dir, service, version, name);
        if (fs.existsSync(file)) return { file, gzipped };
      }
    }
    return null;
  };
  const found = lookIn(candidates) || (dirs ? null : lookIn([DEBIAN_BOTOCORE_DATA]) || lookIn(botocoreDataDirs()));
  if (found) return found;
  throw new Error(`service model ${service}/${version} not found (install python3-botocore; tried ${tried.join(', ')})`);
}

class ServiceModel {
  constructor({ file, gzipped }) {
    const raw = fs.readFileSync(file);
    const doc = JSON.parse((gzipped ? zlib.gunzipSync(raw) : raw).toString('utf8'));
    this.metadata = doc.metadata;
    this.operations = doc.operations;
    this.shapes = doc.shapes;
  }

  // `dirs`: the data folders to look in; by default LEX_EMULATOR_MODEL_DIR, then botocore's.
  static load(service, version, dirs) {
    return new ServiceModel(findModelFile(service, version, dirs));
  }

  shape(name) {
    const s = this.shapes[name];
    if (!s) throw new Error(`unknown shape ${name}`);
    return s;
  }

  // Event member names of an event-stream union shape (request or response stream).
  eventNames(unionShape) {
    return Object.keys(this.shape(unionShape).members);
  }

  eventShapeOf(unionShape, eventType) {
    const m = this.shape(unionShape).members[eventType];
    return m ? m.shape : null;
  }

  // Returns null when value conforms to shapeName, else a message naming the offending member, in the form the
  // service uses for its ValidationException.
  validate(shapeName, value, where) {
    return this._check(shapeName, value, where || shapeName);
  }

  _check(shapeName, value, where) {
    const s = this.shape(shapeName);
    switch (s.type) {
      case 'structure': {
        if (value === null || typeof value !== 'object' || Array.isArray(value)) {
          return `${where} must be an object`;
        }
        for (const key of Object.keys(value)) {
          if (!s.members[key]) return `${where} has an unknown member '${key}'`;
        }
        for (const req of s.required || []) {
          if (value[req] === undefined || value[req] === null) {
            return `1 validation error detected: Value null at '${where}.${req}' failed to satisfy constraint: Member must not be null`;
          }
        }
        for (const [key, member] of Object.entries(s.members)) {
          if (value[key] === undefined || value[key] === null) continue;
          const err = this._check(member.shape, value[key], `${where}.${key}`);
          if (err) return err;
        }
        return null;
      }
      case 'list': {
        if (!Array.isArray(value)) return `${where} must be a list`;
        if (s.min !== undefined && value.length < s.min) return lengthError(where, value.length, s);
        if (s.max !== undefined && value.length > s.max) return lengthError(where, value.length, s);
        for (let i = 0; i < value.length; i++) {
          const err = this._check(s.member.shape, value[i], `${where}.${i + 1}.member`);
          if (err) return err;
        }
        return null;
      }
      case 'map': {
        if (value === null || typeof value !== 'object' || Array.isArray(value)) return `${where} must be a map`;
        for (const [k, v] of Object.entries(value)) {
          const ek = this._check(s.key.shape, k, `${where}.key`);
          if (ek) return ek;
          const ev = this._check(s.value.shape, v, `${where}.${k}`);
          if (ev) return ev;
        }
        return null;
      }
      case 'string': {
        if (typeof value !== 'string') return `${where} must be a string`;
        if (s.min !== undefined && value.length < s.min) return lengthError(where, value.length, s);
        if (s.max !== undefined && value.length > s.max) return lengthError(where, value.length, s);
        if (s.enum && !s.enum.includes(value)) {
          return `1 validation error detected: Value '${value}' at '${where}' failed to satisfy constraint: Member must satisfy enum value set: [${s.enum.join(', ')}]`;
        }
        if (s.pattern && !new RegExp(s.pattern).test(value)) {
          return `1 validation error detected: Value at '${where}' failed to satisfy constraint: Member must satisfy regular expression pattern: ${s.pattern}`;
        }
        return null;
      }
      case 'boolean':
        return typeof value === 'boolean' ? null : `${where} must be a boolean`;
      case 'integer':
      case 'long':
        if (typeof value !== 'number' || !Number.isInteger(value)) return `${where} must be an integer`;
        if (s.min !== undefined && value < s.min) return `${where} must be at least ${s.min}`;
        if (s.max !== undefined && value > s.max) return `${where} must be at most ${s.max}`;
        return null;
      case 'double':
      case 'float':
        return typeof value === 'number' && Number.isFinite(value) ? null : `${where} must be a number`;
      case 'blob':
        if (typeof value !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(value) || value.length % 4 !== 0) {
          return `${where} must be base64-encoded binary data`;
        }
        return null;
      case 'timestamp':
        return typeof value === 'number' || typeof value === 'string' ? null : `${where} must be a timestamp`;
      default:
        return `${where} has a type the model does not define (${s.type})`;
    }
  }
}

function lengthError(where, len, s) {
  const bounds = [];
  if (s.min !== undefined) bounds.push(`greater than or equal to ${s.min}`);
  if (s.max !== undefined) bounds.push(`less than or equal to ${s.max}`);
  return `1 validation error detected: Value at '${where}' failed to satisfy constraint: Member must have length ${bounds.join(' and ')} (length ${len})`;
}

module.exports = { ServiceModel, findModelFile };
