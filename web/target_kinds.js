// The kinds of target and the settings each takes, as the Targets API
// stores them (README "Targets"): the one table the Targets section builds
// its form from. Labels and help texts are catalog keys:
// targets.setting.<name>.label and targets.kind.<kind>.<name>.help.
//
// A setting's `input` says how it is typed: "url", "text", "secret" (a
// password field: "" keeps the stored value), "method" (POST or PUT),
// "template" (a text area) or "headers" (name/value rows).

export const kTargetsApi = 'NIVO.Core.Notification.Targets';

// The webhook body the device sends without a template, as an example of
// what a template gives (it is JSON, not a text to translate).
export const kDefaultWebhookBody =
    '{"event": "{{event}}", "severity": "{{severity}}", ' +
    '"title": "{{title}}", "message": "{{message}}", ' +
    '"hostname": "{{hostname}}", "time": "{{time}}", "id": "{{id}}"}';

export const kTargetKinds = [
  {
    kind: 'webhook',
    settings: [
      {name: 'url', input: 'url', required: true},
      {name: 'method', input: 'method'},
      {name: 'headers', input: 'headers'},
      {name: 'body_template', input: 'template'},
      {name: 'secret', input: 'secret'},
    ],
  },
  {
    kind: 'ntfy',
    settings: [
      {
        name: 'url',
        input: 'url',
        required: true,
        placeholder: 'https://ntfy.sh'
      },
      {name: 'topic', input: 'text', required: true},
      {name: 'token', input: 'secret'},
    ],
  },
  {
    kind: 'gotify',
    settings: [
      {name: 'url', input: 'url', required: true},
      {name: 'token', input: 'secret', required: true},
    ],
  },
  {kind: 'slack', settings: [{name: 'url', input: 'secret', required: true}]},
  {kind: 'discord', settings: [{name: 'url', input: 'secret', required: true}]},
  {kind: 'teams', settings: [{name: 'url', input: 'secret', required: true}]},
  {
    kind: 'telegram',
    settings: [
      {name: 'api_url', input: 'url', placeholder: 'https://api.telegram.org'},
      {name: 'bot_token', input: 'secret', required: true},
      {name: 'chat_id', input: 'text', required: true},
    ],
  },
  {
    kind: 'pushover',
    settings: [
      {name: 'api_url', input: 'url', placeholder: 'https://api.pushover.net'},
      {name: 'user_key', input: 'secret', required: true},
      {name: 'app_token', input: 'secret', required: true},
    ],
  },
];

export const kindOf = (name) => kTargetKinds.find((k) => k.kind === name);

// A webhook header whose value the device keeps encrypted, as it decides
// it: such a value is typed into a password field.
export function isSecretHeader(name) {
  return /^(authorization|proxy-authorization|cookie)$/i.test(name) ||
      /token|key|secret|auth|password|signature/i.test(name);
}
