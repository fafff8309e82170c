// What the page says when a test mail was not sent, and what a switched-off
// OAuth sign-in did with the provider's grant.
//
// The device's text is "<stage> failed: <reason>". The reason starts with
// the server's 3-digit reply code only when the server replied; otherwise it
// says what happened on the way (nothing listens, the name does not resolve,
// no greeting, an untrusted certificate), and the page must not pretend that
// a server said it.

const kStages = {
  connect: 'while connecting to the server',
  TLS: 'while setting up encryption',
  login: 'at the login',
  sender: 'at the sender address',
  recipient: 'at a recipient',
  data: 'when the message was handed over',
};

// What to check, for reasons that come without a server's reply.
const kChecks = [
  [
    /nothing listens|connection refused|refused the connection/i,
    'Check the server name and the port.'
  ],
  [
    /does not resolve|resolve/i,
    'Check the spelling of the server name and the device\'s DNS settings.'
  ],
  [
    /no greeting|never answered|greeting/i,
    'Check the encryption choice: port 465 usually wants SSL/TLS, 587 ' +
        'STARTTLS.'
  ],
  [
    /not trusted|certificate/i,
    'If the server\'s certificate comes from your own CA, add that CA ' +
        'under Advanced settings.'
  ],
  [
    /timed out|timeout/i,
    'Check that no firewall stops the device from reaching the server.'
  ],
  [
    /unencrypted|plain login|in clear/i,
    'Choose STARTTLS or SSL/TLS, or allow a login without encryption under ' +
        'Advanced settings.'
  ],
];

// `recipients`: the addresses the test mail was sent to. The device sends
// to every recipient the server accepts and names each refused one in the
// reason, so a reason that leaves some of them out means they got the mail.
export function describeSendFailure(errMsg, recipients = []) {
  const text = String(errMsg).trim();
  if (/^busy\b/i.test(text)) {
    return 'The test mail was not sent: the device is already sending ' +
        'other test mails. Wait a moment, then try again.';
  }
  const match = /^([A-Za-z]+) failed: ([\s\S]*)$/.exec(text);
  if (!match) return `The test mail was not sent: ${text}`;
  const [, stage, reason] = match;
  const where = kStages[stage] ? ` ${kStages[stage]}` : '';
  if (/^[2-5][0-9]{2}(?![0-9])/.test(reason)) {
    const said = reason.toLowerCase();
    const got = stage === 'recipient' ?
        recipients.filter((to) => !said.includes(to.toLowerCase())) :
        [];
    if (got.length && got.length < recipients.length) {
      return `The test mail went to ${got.join(' and ')} only: the server ` +
          `refused the other recipient. The server said: ${reason}`;
    }
    return `The test mail was not sent: the server refused it${where}. ` +
        `The server said: ${reason}`;
  }
  const sentence = reason.charAt(0).toUpperCase() + reason.slice(1);
  let line = `The test mail was not sent${where}. ${sentence}` +
      (/[.!?]$/.test(sentence) ? '' : '.');
  if (!/\bcheck\b|\badd your\b/i.test(reason)) {
    const check = kChecks.find(([pattern]) => pattern.test(reason));
    if (check) line += ` ${check[1]}`;
  }
  return line;
}

// The OAuth API's answer to a sign-out: "revoked" true when the provider
// took the token back; "revoke_at" where the administrator withdraws a
// grant the device could not give back, with "revoke_error" saying why
// when it tried.
export function describeSignOut(data) {
  if (!data.revoke_at) {
    return data.revoked ?
        'OAuth sign-in is off, and the provider took the token back.' :
        'OAuth sign-in is off.';
  }
  const why = data.revoke_error ?
      `The provider did not take the token back (${data.revoke_error}). ` :
      '';
  return 'OAuth sign-in is off and the tokens are removed from the device. ' +
      why + 'To withdraw the device\'s access at the provider as well, ' +
      'visit ' + data.revoke_at + '.';
}
