-- The demo source database: a few tables of every family the program lists.
-- Run on the source server; the destination gets an empty orv_db.
SET NAMES utf8mb4;
DROP DATABASE IF EXISTS orv_db;
CREATE DATABASE orv_db CHARACTER SET tis620;
USE orv_db;
-- A scanned page as the scanner stores it (an 8 x 2 bilevel TIFF) and its one-page PDF.
SET @tif = UNHEX('49492A0008000000090000010300010000000800000001010300010000000200000002010300010000000100000003010300010000000100000006010300010000000000000011010400010000007A00000015010300010000000100000016010300010000000200000017010400010000000200000000000000AA55');
SET @pdf = UNHEX('255044462D312E340A312030206F626A0A3C3C202F54797065202F436174616C6F67202F5061676573203220302052203E3E0A656E646F626A0A322030206F626A0A3C3C202F54797065202F5061676573202F4B696473205B33203020525D202F436F756E742031203E3E0A656E646F626A0A332030206F626A0A3C3C202F54797065202F50616765202F506172656E74203220302052202F4D65646961426F78205B3020302037322037325D203E3E0A656E646F626A0A787265660A3020340A303030303030303030302036353533352066200A30303030303030303039203030303030206E200A30303030303030303538203030303030206E200A30303030303030313135203030303030206E200A747261696C65720A3C3C202F53697A652034202F526F6F74203120302052203E3E0A7374617274787265660A3138340A2525454F460A');

-- Set 1: monthly visit documents and tables of no listed prefix.
CREATE TABLE `orv_2024_01` (
  `year_month_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `month` varchar(2) DEFAULT NULL,
  `hn` varchar(12) DEFAULT NULL, `vn` varchar(25) DEFAULT NULL, `spclty` varchar(5) DEFAULT NULL,
  `count_page` int(5) DEFAULT NULL, `image` longblob DEFAULT NULL, `pdf` longblob DEFAULT NULL,
  PRIMARY KEY (`year_month_id`), KEY `vn` (`vn`,`spclty`,`hn`), KEY `hn` (`hn`)
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
CREATE TABLE `orv_2024_02` LIKE `orv_2024_01`;
INSERT INTO `orv_2024_01` (year_month_id, year_en, month, hn, vn, spclty, count_page, image, pdf) VALUES
  (1, '2024', '01', '000000101', '670101000001', '01', 1, @tif, @pdf),
  (2, '2024', '01', '000000102', '670101000002', '02', 2, @tif, @pdf),
  (3, '2024', '01', '000000102', '670101000002', '02', 1, @tif, @pdf),
  (4, '2024', '01', '000000103', '670102000001', 'อายุร', 1, @tif, NULL);
INSERT INTO `orv_2024_02` (year_month_id, year_en, month, hn, vn, spclty, count_page, image, pdf) VALUES
  (1, '2024', '02', '000000101', '670201000001', '01', 3, NULL, @pdf);
-- In-patient and other documents per month.
CREATE TABLE `orv_ip_2024_01` (
  `year_month_id` int(11) NOT NULL PRIMARY KEY, `year_en` varchar(4), `month` varchar(2), `hn` varchar(12),
  `an` varchar(12), `category_id` int, `spclty` varchar(5), `count_page` int, `image` longblob, `pdf` longblob
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `orv_ip_2024_01` VALUES (1, '2024', '01', '000000101', '670000001', 1, 'อายุร', 1, @tif, @pdf);
CREATE TABLE `orv_ot_2024_01` (
  `other_year_month_id` int(11) NOT NULL PRIMARY KEY, `year_en` varchar(4), `month` varchar(2), `other_id` varchar(20),
  `document_title` varchar(200), `other_type` varchar(10), `image` longblob, `pdf` longblob
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `orv_ot_2024_01` VALUES (1, '2024', '01', 'X1', 'หนังสือรับรองแพทย์', 'A', @tif, @pdf);
CREATE TABLE `clinic_note` (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, note varchar(200)) DEFAULT CHARSET=tis620;
INSERT INTO `clinic_note` (note) VALUES ('ตรวจทั่วไป'), ('นัดติดตามผล');

-- Set 2: per-patient documents.
CREATE TABLE `orv_hn_data` (
  `hn_data_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `hn` varchar(12) DEFAULT NULL,
  `date_regis` date DEFAULT NULL, `birthday` date DEFAULT NULL, `count_page` int(5) DEFAULT NULL,
  `image` longblob, `pdf` longblob, `spclty` varchar(5) DEFAULT NULL,
  PRIMARY KEY (`hn_data_id`), KEY `hn` (`hn`)
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
CREATE TABLE `orv_hn_2567` LIKE `orv_hn_data`;
INSERT INTO `orv_hn_data` (hn_data_id, year_en, hn, date_regis, birthday, count_page, image, pdf, spclty) VALUES
  (1, '2024', '000000101', '2024-01-05', '1960-04-01', 2, @tif, @pdf, 'อายุร'),
  (2, '2024', '000000102', '2024-01-06', '1975-11-30', 1, @tif, NULL, '01');

-- Set 3: master data, the register, the counters and the backup log.
CREATE TABLE `orv_visit_opd` (
  `visit_opd_id` int(11) NOT NULL, `vn` varchar(25), `hn` varchar(12), `spclty` varchar(5), `vstdate` date,
  `staff` varchar(50), `year` varchar(4), `month` varchar(2), `scan_date` datetime, `count_page` int,
  `last_update` datetime, `table_name` varchar(50), `computer` varchar(100), PRIMARY KEY (`visit_opd_id`)
) DEFAULT CHARSET=tis620;
INSERT INTO `orv_visit_opd` VALUES
  (1, '670101000001', '000000101', '01', '2024-01-01', 'scan1', '2024', '01', '2024-01-01 09:00:00', 1, '2024-01-01 09:00:00', 'orv_2024_01', 'pc1'),
  (2, '670101000002', '000000102', '02', '2024-01-01', 'scan1', '2024', '01', '2024-01-01 09:10:00', 2, '2024-01-01 09:10:00', 'orv_2024_01', 'pc1'),
  (3, '670102000001', '000000103', 'อายุร', '2024-01-02', 'สมชาย', '2024', '01', '2024-01-02 10:00:00', 1, '2024-01-02 10:00:00', 'orv_2024_01', 'pc2'),
  (4, '670201000001', '000000101', '01', '2024-02-01', 'scan1', '2024', '02', '2024-02-01 08:30:00', 3, '2024-02-01 08:30:00', 'orv_2024_02', 'pc1');
CREATE TABLE `orv_patient` (hn varchar(12) NOT NULL PRIMARY KEY, pname varchar(100)) DEFAULT CHARSET=tis620;
INSERT INTO `orv_patient` VALUES ('000000101', 'นาย ทดสอบ หนึ่ง'), ('000000102', 'นาง ทดสอบ สอง'), ('000000103', 'ด.ช. ทดสอบ สาม');
CREATE TABLE `doctor` (code varchar(10) NOT NULL PRIMARY KEY, name varchar(100)) DEFAULT CHARSET=tis620;
INSERT INTO `doctor` VALUES ('D01', 'พญ. ตัวอย่าง');
CREATE TABLE `serial` (`name` varchar(50) NOT NULL PRIMARY KEY, `serial_no` int(11) DEFAULT NULL);
INSERT INTO `serial` VALUES ('visit_opd_id', 4);
CREATE TABLE `system_backup_log` (
  `backup_log_id` int(11) NOT NULL PRIMARY KEY, `backup_datetime` datetime, `backup_computer` varchar(150),
  `backup_filename` varchar(250)
) DEFAULT CHARSET=tis620;

-- Set 4: in-patient documents (and one of the three generic ipd tables).
CREATE TABLE `orv_ipd_2024_01` (
  `year_month_id` int(11) NOT NULL PRIMARY KEY, `year_en` varchar(4), `month` varchar(2), `hn` varchar(12),
  `an` varchar(12), `category_id` int, `spclty` varchar(5), `count_page` int, `image` longblob, `pdf` longblob
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `orv_ipd_2024_01` VALUES
  (1, '2024', '01', '000000101', '670000001', 1, '01', 1, @tif, @pdf),
  (2, '2024', '01', '000000102', '670000002', 2, 'อายุร', 1, NULL, @pdf);
CREATE TABLE `orv_ipd_category` (category_id int NOT NULL PRIMARY KEY, name varchar(100)) DEFAULT CHARSET=tis620;
INSERT INTO `orv_ipd_category` VALUES (1, 'ใบรับรองแพทย์');
ANALYZE TABLE `orv_2024_01`, `orv_2024_02`, `orv_ip_2024_01`, `orv_ot_2024_01`, `clinic_note`, `orv_hn_data`, `orv_visit_opd`, `orv_patient`, `doctor`,
  `serial`, `orv_ipd_2024_01`, `orv_ipd_category`;
