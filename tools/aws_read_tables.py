#!/usr/bin/env python3
"""Writes native/src/session/aws_tables.inc from the service descriptions that
botocore ships (python3-botocore, or the one awscli uses):

- the parameter names of every describe-/list- operation: the options such a
  read may carry (they select what is listed; none of them writes);
- the describe-/list- operations whose output holds secrets, found from the
  output shapes: members the service marks sensitive (other than names,
  addresses and other labels), and members named as environment variables,
  user data, passwords, keys, tokens, credentials or settings.

Usage: tools/aws_read_tables.py > native/src/session/aws_tables.inc
"""
import re
import sys

import botocore.session


def cli_name(name):
    s = re.sub('(.)([A-Z][a-z]+)', r'\1-\2', name)
    return re.sub('([a-z0-9])([A-Z])', r'\1-\2', s).lower()


# Member names that hold a secret whatever the service marks.
SECRET = re.compile(
    r'(password|passwd|passphrase|privatekey|secretkey|secretaccesskey|sharedsecret|clientsecret|'
    r'secretvalue|secretstring|secretbinary|userdata|environment|environmentvariables|variables|'
    r'credentials?|sessiontoken|securitytoken|accesstoken|refreshtoken|idtoken|authtoken|jointoken|'
    r'apikey|apikeyvalue|connectionstring|optionsettings|authparameters|basicauthcredentials|buildspec|'
    r'runtimeenvironmentsecrets|secrets|uploadpolicysignature|preSharedKey|tunneloptions|'
    r'.*password|.*passwd|authkey|secrettoken|certificatesecret|grafanatoken|hectoken|jwttoken|token|apikeys?)$',
    re.I)
# Members the services return masked ("****") whatever they hold: the path
# of names from the output down to them.
MASKED = {('PendingModifiedValues', 'MasterUserPassword')}
# Sensitive-marked members that are labels or personal data rather than secrets.
LABEL = re.compile(
    r'(name|names|description|tags?|email|emailaddress|phone|phonenumber|address|ipaddress|port|'
    r'fromport|toport|time|date|comment|title|id|ids|arn|url|uri|prefix|suffix|nexttoken|message|'
    r'statusmessage|metadata|displayname|username|usernames|alias|brand|model|issuer|company|'
    r'firstname|lastname|surname|givenname|fullname|callingname|thumbnail|source|channel|channels|'
    r'items|key|value|values|text|instruction|definition|schedule|database|author|roles|expression|'
    r'object|objectkey|filepath|s3uri|template|outputs)$', re.I)


# The command-line tool's own options, which no parameter may stand for.
CLI_OWN = {'--debug', '--endpoint-url', '--no-verify-ssl', '--ca-bundle', '--cli-input-json', '--cli-input-yaml',
           '--generate-cli-skeleton', '--cli-binary-format', '--cli-auto-prompt', '--no-cli-auto-prompt',
           '--no-sign-request', '--version', '--profile', '--region', '--output', '--query', '--color'}


def main():
    session = botocore.session.get_session()
    loader = session.get_component('data_loader')
    params = set()
    secret_ops = []
    for service in sorted(session.get_available_services()):
        model = loader.load_service_model(service, 'service-2')
        shapes = model['shapes']

        def holds_secret(shape_name, seen, parent=None):
            shape = shapes[shape_name]
            if shape_name in seen:
                return False
            seen = seen | {shape_name}
            kind = shape['type']
            if kind == 'structure':
                for member, ref in shape.get('members', {}).items():
                    if (parent, member) in MASKED:
                        continue
                    marked = ref.get('sensitive') or shapes[ref['shape']].get('sensitive')
                    # A flag, a number or a time is no secret, whatever it is named
                    # ("EncryptPassword", "PasswordLastUsed").
                    value = shapes[ref['shape']]['type'] not in ('boolean', 'integer', 'long', 'float', 'double',
                                                                  'timestamp')
                    # A marked "Key" is a tag's name beside its "Value", else the key itself.
                    tag_key = member.lower() == 'key' and any(m.lower() == 'value' for m in shape['members'])
                    label = LABEL.fullmatch(member) and (member.lower() != 'key' or tag_key)
                    if value and (SECRET.fullmatch(member) or (marked and not label)):
                        return True
                    if holds_secret(ref['shape'], seen, member):
                        return True
            elif kind == 'list':
                return holds_secret(shape['member']['shape'], seen, parent)
            elif kind == 'map':
                return holds_secret(shape['value']['shape'], seen, parent)
            return False

        for op, desc in model['operations'].items():
            name = cli_name(op)
            if not (name.startswith('describe-') or name.startswith('list-')):
                continue
            if 'input' in desc:
                for member in shapes[desc['input']['shape']].get('members', {}):
                    option = '--' + cli_name(member)
                    if option not in CLI_OWN:
                        params.add(option)
            if 'output' in desc and holds_secret(desc['output']['shape'], frozenset()):
                secret_ops.append(service + ' ' + name)
    out = sys.stdout
    out.write('// Written by tools/aws_read_tables.py from the services\' own descriptions; do not edit.\n')
    out.write('// The parameters of the describe-/list- operations.\n')
    out.write('static const std::string_view kAwsReadParameters[] = {\n')
    for p in sorted(params):
        out.write('    "%s",\n' % p)
    out.write('};\n')
    out.write('// The describe-/list- operations whose output holds secrets.\n')
    out.write('static const std::string_view kAwsSecretReads[] = {\n')
    for o in sorted(secret_ops):
        out.write('    "%s",\n' % o)
    out.write('};\n')
    print(len(params), len(secret_ops), file=sys.stderr)


if __name__ == '__main__':
    main()
