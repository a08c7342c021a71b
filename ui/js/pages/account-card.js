// Settings › System: the link between this server and an account of the account service.
import { html } from '/vendor/preact-htm.js';
import { getAccount, unlinkAccount, accountLink } from '../api/session.js';
import { attempt, confirm } from '../dialogs.js';
import { useLoad } from '../controls.js';
import { AccountSignIn } from '../account.js';

const planName = (plan) => (plan === 'free' ? 'Free plan' : plan ? plan[0].toUpperCase() + plan.slice(1) + ' plan' : '');

export function AccountCard() {
  const { data, reload } = useLoad(() => getAccount(), []);
  if (!data || (!data.available && !data.linked)) return null;
  if (data.linked) {
    const disconnect = async () => {
      const yes = await confirm({
        title: 'Disconnect account',
        text: 'Disconnect this server from ' + data.email + '?',
        yes: 'Disconnect',
        danger: true,
      });
      if (!yes) return;
      await attempt(() => unlinkAccount()).catch(() => {});
      reload();
    };
    return html`<section class="card account-card">
      <h3>Wardvale account</h3>
      <p class="account-email">${data.email}</p>
      ${data.plan && html`<p class="muted">${planName(data.plan)}</p>`}
      <button type="button" class="btn" onClick=${disconnect}>Disconnect</button>
    </section>`;
  }
  return html`<section class="card account-card">
    <h3>Wardvale account</h3>
    <p class="muted">Connect this server to a Wardvale account to sign in with that account.</p>
    <${AccountSignIn} flow=${accountLink}
      label="Connect with Google, Apple or email" onDone=${reload} />
  </section>`;
}
