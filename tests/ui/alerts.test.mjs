import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ADDABLE, KINDS, channelName, newChannel, secretPath } from '../../ui/js/pages/alerts.js';

// The channel settings the server stores as secrets: sent back empty and listed under "secrets".
const SERVER_SECRETS = ['key', 'pass', 'user', 'token', 'apikey', 'secret', 'webhook', 'password', 'authheader'];

test('a field is shown as a saved secret exactly when the server keeps it secret', () => {
  for (const kind of ADDABLE) {
    for (const [key, , , secret] of KINDS[kind].fields) {
      assert.equal(!!secret, SERVER_SECRETS.includes(key.toLowerCase()), `${kind}.${key}`);
    }
  }
  assert.deepEqual(KINDS.app.fields, []);
});

test('new channels, their names and their secrets\' paths', () => {
  assert.deepEqual(newChannel('email'), { id: '', kind: 'email', name: 'E-mail', enabled: true, config: {} });
  assert.equal(channelName({ kind: 'app', name: 'Phones, tablets and computers' }), 'Wardvale apps & browsers');
  assert.equal(channelName({ kind: 'ntfy', name: '' }), 'ntfy');
  assert.equal(channelName({ kind: 'telegram', name: 'Family chat' }), 'Family chat');
  assert.equal(secretPath({ id: 'ab12' }, 'token'), 'notifications.channels.ab12.config.token');
});
