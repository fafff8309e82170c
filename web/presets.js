// Provider presets: server, port and encryption of well-known mail services,
// and one line on what the provider wants as the password (the catalog's
// presets.<id>.help).

export const kSesRegions = [
  'us-east-1',      'us-east-2',      'us-west-1',      'us-west-2',
  'ca-central-1',   'sa-east-1',      'eu-west-1',      'eu-west-2',
  'eu-west-3',      'eu-central-1',   'eu-north-1',     'eu-south-1',
  'ap-south-1',     'ap-northeast-1', 'ap-northeast-2', 'ap-northeast-3',
  'ap-southeast-1', 'ap-southeast-2', 'me-south-1',     'af-south-1',
];

// encryption: "none", "starttls" or "implicit". user: a fixed login name,
// when the provider has one.
export const kPresets = [
  {
    id: 'gmail',
    name: 'Gmail',
    server: 'smtp.gmail.com',
    port: 587,
    encryption: 'starttls',
  },
  {
    id: 'workspace',
    name: 'Google Workspace',
    server: 'smtp.gmail.com',
    port: 587,
    encryption: 'starttls',
  },
  {
    id: 'm365',
    name: 'Microsoft 365',
    server: 'smtp.office365.com',
    port: 587,
    encryption: 'starttls',
  },
  {
    id: 'outlook',
    name: 'Outlook.com',
    server: 'smtp-mail.outlook.com',
    port: 587,
    encryption: 'starttls',
  },
  {
    id: 'yahoo',
    name: 'Yahoo Mail',
    server: 'smtp.mail.yahoo.com',
    port: 465,
    encryption: 'implicit',
  },
  {
    id: 'icloud',
    name: 'iCloud Mail',
    server: 'smtp.mail.me.com',
    port: 587,
    encryption: 'starttls',
  },
  {
    id: 'fastmail',
    name: 'Fastmail',
    server: 'smtp.fastmail.com',
    port: 465,
    encryption: 'implicit',
  },
  {
    id: 'zoho',
    name: 'Zoho Mail',
    server: 'smtp.zoho.com',
    port: 465,
    encryption: 'implicit',
  },
  {
    id: 'sendgrid',
    name: 'SendGrid',
    server: 'smtp.sendgrid.net',
    port: 587,
    encryption: 'starttls',
    user: 'apikey',
  },
  {
    id: 'mailgun',
    name: 'Mailgun',
    server: 'smtp.mailgun.org',
    port: 587,
    encryption: 'starttls',
  },
  {
    id: 'ses',
    name: 'Amazon SES',
    server: 'email-smtp.{region}.amazonaws.com',
    port: 587,
    encryption: 'starttls',
  },
  {
    id: 'brevo',
    name: 'Brevo',
    server: 'smtp-relay.brevo.com',
    port: 587,
    encryption: 'starttls',
  },
];

export function presetById(id) {
  return kPresets.find((p) => p.id === id) || null;
}

export function presetServer(preset, region) {
  return preset.server.replace('{region}', region || kSesRegions[0]);
}

// The preset whose server is `server`, for a page that loads stored settings.
export function presetForServer(server) {
  const ses = /^email-smtp\.([a-z0-9-]+)\.amazonaws\.com$/.exec(server);
  if (ses) return {preset: presetById('ses'), region: ses[1]};
  const preset = kPresets.find((p) => p.server === server);
  return preset ? {preset, region: ''} : null;
}

// The port an encryption choice usually goes with.
export const kUsualPort = {
  none: 25,
  starttls: 587,
  implicit: 465
};
